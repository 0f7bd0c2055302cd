// The account status of one game and the news posts, as the service sends them and as the page
// receives them back (same member names; a missing optional text is written as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.hpp"
#include "core/base/json.hpp"

namespace kvr {

struct StatusAccount {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  bool verified = false;
};

struct Status {
  StatusAccount account;
  std::string grade;
  std::vector<std::string> channels;  // the channels the account may use for the game
};

struct NewsPost {
  std::string id;
  std::string slug;
  std::string title;
  std::optional<std::string> summary;
  int64_t publish_at = 0;  // as the service states it; the page formats it
};

// GET "/launcher/games/{}/status" for the signed-in account.
Status request_status(const ApiClient& client, std::string_view game_id);

// The posts of a news reply {"posts": [...]}; empty when the reply holds no readable list.
std::vector<NewsPost> read_news_posts(const json::Value& reply);

// Whether a game id may go into a path and query unescaped: only "-", digits and lower-case
// letters (the empty id passes).
bool path_safe_id(std::string_view id);

// The studio's five latest news posts for no game or the studio's first game "vornhale", else
// the game's five latest devlog posts. An id that may not go into a path unescaped (anything but
// "-", digits and lower-case letters) gives no posts and no request. Throws the request's
// ApiError (also for a reply that is no JSON); an unreadable list is no posts.
std::vector<NewsPost> fetch_news(const ApiClient& client,
                                 const std::optional<std::string>& game_id = std::nullopt);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::StatusAccount> {
  static constexpr std::string_view name = "StatusAccount";
  static constexpr auto fields = std::make_tuple(
      req("id", &StatusAccount::id), req("email", &StatusAccount::email),
      opt("displayName", &StatusAccount::display_name), req("verified", &StatusAccount::verified));
};

template <>
struct kvr::json::Record<kvr::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields =
      std::make_tuple(req("account", &Status::account), req("grade", &Status::grade),
                      req("channels", &Status::channels));
};

template <>
struct kvr::json::Record<kvr::NewsPost> {
  static constexpr std::string_view name = "NewsPost";
  static constexpr auto fields = std::make_tuple(
      req("id", &NewsPost::id), req("slug", &NewsPost::slug), req("title", &NewsPost::title),
      opt("summary", &NewsPost::summary), req("publish_at", &NewsPost::publish_at));
};
