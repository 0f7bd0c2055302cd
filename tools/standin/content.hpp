// The stand-in's content folder: what the local service serves and where it finds it.
//
//   standin.json                  accounts, games with their channels and builds, news, boards
//   keys/catalogue-{env}.pem      development key that signs the catalogue (secret)
//   keys/token-secret             development secret that signs sign-in and download tokens
//   builds/{game}/                the make-build output of all the game's builds: chunks/,
//                                 patches/ and manifests/{build}.json, the signed manifests
//   legacy/{game data folder}/    what an older launcher left behind (sample content only)
//   launcher/                     the launcher's own update feeds and packages, served as they
//                                 lie below "/kvr-launcher/" (a missing feed answers 404)
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/environment.hpp"
#include "core/base/json.hpp"

namespace kvr::standin {

namespace fs = std::filesystem;

struct Account {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  bool verified = true;  // an unverified account is refused builds ("unverified")
  // When given, the only channels this account may use in any game; none: what the game grants.
  std::optional<std::vector<std::string>> channels;
};

struct Build {
  std::string name;  // the build's name; its manifest is manifests/{name}.json
  std::optional<std::string> notes;
  std::optional<std::string> min_launcher;
  // Its parts are answered with a redirect to the content host, which serves them at signed
  // addresses without any token.
  bool parts_elsewhere = false;
};

struct Game {
  json::Value game;  // the catalogue's game record without `you`, passed on as written
  std::vector<Build> builds;
  std::map<std::string, std::string> offers;  // channel id -> build name
  std::string grade = "owner";
  std::optional<std::vector<std::string>> grants;  // channels of a signed-in account; none: all
  bool tester = false;

  std::string id() const;  // game["id"]
  const Build* build(const std::string& name) const;
};

struct Post {
  std::string id;
  std::string slug;
  std::string title;
  std::optional<std::string> summary;
  std::optional<int64_t> publish_at;  // milliseconds since 1970
  // Instead of `publish_at`: this many days before the stand-in's clock as it answers, so sample
  // news stays recent however long ago the content was made.
  std::optional<int64_t> published_days_ago;
  std::string kind = "news";
  std::optional<std::string> game;
};

// One game's Arena boards: the season and the looks are shared by both modes.
struct Board {
  // null: no season runs. Passed on as written, but for an "endsInDays" in place of "endsAt":
  // the season then ends that many days after the stand-in's clock as it answers.
  json::Value season;
  json::Value looks;                         // null: none
  std::map<std::string, json::Value> modes;  // mode -> the entries, best first
  bool needs_token = false;                  // answered only to a board token of the token endpoint
};

struct Content {
  std::vector<Account> accounts;
  std::vector<Game> games;
  std::vector<Post> posts;
  std::map<std::string, Board> leaderboards;  // by game id

  const Game* game(const std::string& id) const;
  const Account* account(const std::string& id) const;
};

// Reads and checks standin.json of the folder: ids and build names must be safe to use as parts
// of paths, every offered build must be listed and every listed build must have its manifest.
// Throws kvr::Error.
Content load_content(const fs::path& folder);

// True for a relative path that stays below its folder: not empty, no "/" at the start, no
// empty piece, no piece beginning with ".", no backslash, colon or control character.
bool safe_relative_path(std::string_view path);

fs::path catalogue_key_path(const fs::path& folder, Environment env);
fs::path token_secret_path(const fs::path& folder);
fs::path game_folder(const fs::path& folder, const std::string& game);
fs::path launcher_folder(const fs::path& folder);
// "manifests/{build}.json", below the game's folder.
std::string manifest_path(const std::string& build);

// The post's `publish_at` and the season as they are served at `now` (seconds since 1970).
int64_t publish_at(const Post& post, int64_t now);
json::Value season_at(const json::Value& season, int64_t now);

}  // namespace kvr::standin

template <>
struct kvr::json::Record<kvr::standin::Account> {
  using T = kvr::standin::Account;
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::make_tuple(
      req("id", &T::id), req("email", &T::email), opt("displayName", &T::display_name),
      def("verified", &T::verified), opt("channels", &T::channels));
};

template <>
struct kvr::json::Record<kvr::standin::Build> {
  using T = kvr::standin::Build;
  static constexpr std::string_view name = "Build";
  static constexpr auto fields = std::make_tuple(req("name", &T::name), opt("notes", &T::notes),
                                                 opt("minLauncher", &T::min_launcher),
                                                 def("partsElsewhere", &T::parts_elsewhere));
};

template <>
struct kvr::json::Record<kvr::standin::Board> {
  using T = kvr::standin::Board;
  static constexpr std::string_view name = "Board";
  static constexpr auto fields =
      std::make_tuple(def("season", &T::season), def("looks", &T::looks), req("modes", &T::modes),
                      def("needsToken", &T::needs_token));
};

template <>
struct kvr::json::Record<kvr::standin::Game> {
  using T = kvr::standin::Game;
  static constexpr std::string_view name = "Game";
  static constexpr auto fields = std::make_tuple(
      req("game", &T::game), def("builds", &T::builds), def("offers", &T::offers),
      def("grade", &T::grade), opt("grants", &T::grants), def("tester", &T::tester));
};

template <>
struct kvr::json::Record<kvr::standin::Post> {
  using T = kvr::standin::Post;
  static constexpr std::string_view name = "Post";
  static constexpr auto fields =
      std::make_tuple(req("id", &T::id), req("slug", &T::slug), req("title", &T::title),
                      opt("summary", &T::summary), opt("publish_at", &T::publish_at),
                      opt("publishedDaysAgo", &T::published_days_ago), def("kind", &T::kind),
                      opt("game", &T::game));
};

template <>
struct kvr::json::Record<kvr::standin::Content> {
  using T = kvr::standin::Content;
  static constexpr std::string_view name = "Content";
  static constexpr auto fields =
      std::make_tuple(req("accounts", &T::accounts), req("games", &T::games),
                      def("posts", &T::posts), def("leaderboards", &T::leaderboards));
};
