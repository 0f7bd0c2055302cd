/*
 * Asks the service for a game's account status and for news lists, and turns the replies into
 * typed records. fetch_news picks the query, sends it and hands the raw JSON to read_news_posts,
 * which absorbs a wrong shape while request errors pass through.
 */
#include "core/api/status.hpp"

#include <fmt/format.h>

#include "core/base/url.hpp"

namespace kvr {

namespace {

constexpr std::string_view kStudioGame = "vornhale";  // its posts are the studio's news

}  // namespace

bool path_safe_id(std::string_view id) {
  for (char c : id) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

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

std::vector<NewsPost> fetch_news(const ApiClient& client,
                                 const std::optional<std::string>& game_id) {
  // Just a missing id falls back to the studio's news. An empty id stays empty, passes
  // path_safe_id and asks for "game=&kind=devlog".
  const std::string game = game_id.value_or(std::string(kStudioGame));
  std::string path;
  if (game == kStudioGame) {
    path = "/content/posts?kind=news&limit=5";
  } else if (!path_safe_id(game)) {
    return {};
  } else {
    path = fmt::format("/content/posts?game={}&kind=devlog&limit=5", game);
  }
  return read_news_posts(api_request<json::Value>(client, "GET", path));
}

}  // namespace kvr
