#include "core/api/status.hpp"

#include <fmt/format.h>

#include "core/url.hpp"

namespace kvr {

Status request_status(const ApiClient& client, std::string_view game_id) {
  return api_request<Status>(client, "GET",
                             fmt::format("/launcher/games/{}/status", percent_encode(game_id)));
}

std::vector<NewsPost> read_news_posts(const json::Value& reply) {
  if (!reply.is_object()) return {};
  auto posts = reply.find("posts");
  if (posts == reply.end()) return {};
  try {
    return json::read_value<std::vector<NewsPost>>(*posts);
  } catch (const Error&) {
    return {};  // a malformed list shows no news rather than an error
  }
}

}  // namespace kvr
