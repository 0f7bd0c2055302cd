/*
 * Reads the content folder's standin.json into memory, refuses it at the first problem found, and
 * then answers lookups from that copy. load_content checks posts, then boards, then games, and
 * adds the folder as context to what goes wrong. Ids and build names are tested before they become
 * parts of a path. Days counted from today stay as written in the loaded content; publish_at and
 * season_at turn them into times for the clock value they are given, so the same content gives
 * later dates on a later day.
 */
#include "tools/standin/content.hpp"

#include <fmt/format.h>

#include <set>

#include "core/base/catalogue.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"

namespace kvr::standin {

namespace {

// The id becomes a folder name under builds/, so dots, slashes and capitals are refused:
// "ember-trail" passes, "Ember" and "../x" do not.
bool game_id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// A build name is one folder name: letters, digits, ".", "-", "_", not beginning with ".".
bool build_name_ok(std::string_view name) {
  // Refusing a leading "." also rules out "." and "..", the names that would lead to another
  // folder.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The order matters: the id's type and spelling are settled before it is used in messages and in
// the manifest's path, and the set of build names is complete before the offers are compared with
// it.
void check_game(const fs::path& folder, const Game& g) {
  if (!g.game.is_object() || !g.game.contains("id") || !g.game["id"].is_string()) {
    throw message_error("a game of standin.json has no text `id`");
  }
  std::string id = g.id();
  if (!game_id_ok(id)) throw message_error(fmt::format("bad game id {} in standin.json", id));
  if (g.game.contains("you")) {
    throw message_error(fmt::format("game {}: `you` is made per account, leave it out", id));
  }
  // The launcher must accept the record as the catalogue will carry it.
  json::Value served = g.game;
  served["you"] = {{"visible", true}, {"install", true}};
  // The qualified names pick the launcher's own check and record type, not the ones of this
  // namespace.
  with_context(fmt::format("game {} of standin.json", id),
               [&] { kvr::check_game(json::read_value<kvr::Game>(served)); });
  std::set<std::string> names;
  for (const auto& b : g.builds) {
    if (!build_name_ok(b.name))
      throw message_error(fmt::format("game {}: bad build name {}", id, b.name));
    if (!names.insert(b.name).second) {
      throw message_error(fmt::format("game {}: build {} given twice", id, b.name));
    }
    fs::path manifest = game_folder(folder, id) / manifest_path(b.name);
    std::error_code ec;
    // With an error code given, a path that cannot be examined counts as having no manifest
    // instead of throwing a filesystem error.
    if (!fs::is_regular_file(manifest, ec)) {
      throw message_error(
          fmt::format("game {}: build {} has no manifest {}", id, b.name, manifest.string()));
    }
  }
  for (const auto& [channel, build] : g.offers) {
    if (!names.count(build)) {
      throw message_error(fmt::format("game {}: channel {} offers build {}, which is not listed",
                                      id, channel, build));
    }
  }
}

void check_post(const Post& p) {
  // Equal flags mean that both times are given or neither is, and both cases are refused.
  if (p.publish_at.has_value() == p.published_days_ago.has_value()) {
    throw message_error(fmt::format("post {}: give either publish_at or publishedDaysAgo", p.id));
  }
}

void check_board(const std::string& game, const Board& b) {
  if (b.season.is_object() && b.season.contains("endsInDays")) {
    if (!b.season["endsInDays"].is_number_integer() || b.season.contains("endsAt")) {
      throw message_error(fmt::format(
          "the season of {}: endsInDays must be a whole number of days, in place of endsAt", game));
    }
  }
}

constexpr int64_t kDay = 86400;

}  // namespace

// Takes seconds and returns milliseconds: with now = 1000000 and 2 days ago, (1000000 - 172800) *
// 1000 = 827200000.
int64_t publish_at(const Post& post, int64_t now) {
  if (!post.published_days_ago) return post.publish_at.value_or(0);
  return (now - *post.published_days_ago * kDay) * 1000;
}

// Works on a copy, so the relative day count survives for the next answer. The conversion to a
// whole number relies on check_board having accepted the season at load time.
json::Value season_at(const json::Value& season, int64_t now) {
  if (!season.is_object() || !season.contains("endsInDays")) return season;
  json::Value out = season;
  out["endsAt"] = (now + season["endsInDays"].get<int64_t>() * kDay) * 1000;
  out.erase("endsInDays");
  return out;
}

// A record without an id gives an empty string here, so check_game tests the member itself before
// calling this.
std::string Game::id() const { return game.value("id", std::string()); }

// The pointer leads into `builds` and holds only while that vector is neither changed nor
// destroyed; an unknown name gives null.
const Build* Game::build(const std::string& name) const {
  for (const auto& b : builds) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

const Game* Content::game(const std::string& id) const {
  for (const auto& g : games) {
    if (g.id() == id) return &g;
  }
  return nullptr;
}

const Account* Content::account(const std::string& id) const {
  for (const auto& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

bool safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  // The bound includes size() so that a trailing slash is noticed: for "a/" the second round
  // starts at 2, finds an empty piece and refuses the path. For "a" the next start is 2, past the
  // size of 1, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece.front() == '.') return false;
    for (unsigned char c : piece) {
      if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
    start = end + 1;
  }
  return true;
}

Content load_content(const fs::path& folder) {
  return with_context(fmt::format("read the stand-in's content in {}", folder.string()), [&] {
    Content c = json::read<Content>(read_file(folder / "standin.json"));
    for (const auto& p : c.posts) check_post(p);
    for (const auto& [game, board] : c.leaderboards) check_board(game, board);
    std::set<std::string> ids;
    for (const auto& g : c.games) {
      check_game(folder, g);
      if (!ids.insert(g.id()).second)
        throw message_error(fmt::format("game {} given twice", g.id()));
    }
    return c;
  });
}

fs::path catalogue_key_path(const fs::path& folder, Environment env) {
  return folder / "keys" / fmt::format("catalogue-{}.pem", environment_name(env));
}

fs::path launcher_folder(const fs::path& folder) { return folder / "launcher"; }

fs::path token_secret_path(const fs::path& folder) { return folder / "keys" / "token-secret"; }

fs::path game_folder(const fs::path& folder, const std::string& game) {
  return folder / "builds" / game;
}

std::string manifest_path(const std::string& build) {
  return fmt::format("manifests/{}.json", build);
}

}  // namespace kvr::standin
