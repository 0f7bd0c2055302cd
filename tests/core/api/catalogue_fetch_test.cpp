/*
 * Follows the signed game list through opening, saving to the cache file, loading it back and
 * refreshing over HTTP from a local server. The fixture signs envelopes with keys of its own and
 * puts the public halves in the product, so a test can make a good list, or one signed by the
 * wrong key, at will. A test queues replies in script, calls refresh_catalogue, then looks at the
 * App, the cache file and the requests the server saw. A list that could not be delivered leaves
 * the held one in use, while a delivered list that fails its checks is an error.
 */
#include "core/api/catalogue_fetch.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/api/token_store.hpp"
#include "core/local/folders.hpp"
#include "tests/core/api/signing.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;

// A game entry complete enough to be accepted. Tests spoil or extend a copy, for example by
// erasing "site". The sort member is left out unless given, so the order of a game without one can
// be tested too.
json::Value game(std::string id, std::optional<int64_t> sort = std::nullopt,
                 std::string name = "A game") {
  json::Value g = json::Value::parse(R"({
    "state": "released", "site": "https://example.test/g",
    "channels": [{"id": "release", "label": "Release"}],
    "build": {"executables": ["Game"]},
    "folders": {"data": "GameData", "defaultGame": "Game"},
    "contract": {"formatPrefix": "g", "envPrefix": "G"},
    "releasePublicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "you": {"visible": true, "install": true}
  })");
  g["id"] = std::move(id);
  g["name"] = std::move(name);
  if (sort) g["sort"] = *sort;
  return g;
}

// The text that gets signed. Its at value decides which of two lists is newer, and env and v must
// match what the opener expects.
std::string payload(int64_t at, json::Value games = json::Value::array(),
                    std::string env = "production", int v = 1) {
  // `{game("g")}` is a list of one game to g++ but the game itself to clang: a list either way.
  if (games.is_object()) games = json::Value::array({games});
  return json::Value{{"v", v}, {"env", env}, {"at", at}, {"games", games}}.dump();
}

// Keeps the list's order, so one comparison checks both which games were left in and how they were
// sorted.
std::vector<std::string> ids(const Catalogue& c) {
  std::vector<std::string> out;
  for (const Game& g : c.games) out.push_back(g.id);
  return out;
}

// Our own product (API base, catalogue keys), a temp data folder, and a catalogue route that
// answers from a script of (status, body) replies.
class CatalogueFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Get("/v1/launcher/catalogue",
                      [this](const httplib::Request&, httplib::Response& res) {
                        // The handler runs on a server thread, and the lock keeps two requests
                        // from taking the same reply. Tests fill script without the lock, so they
                        // must do it while no request is under way.
                        std::lock_guard lock(mutex);
                        // A request beyond the script gets a 503, so an unexpected extra try shows
                        // up as a failure instead of hanging.
                        if (script.empty()) {
                          res.status = 503;
                          return;
                        }
                        auto [status, body] = script.front();
                        script.pop_front();
                        res.status = status;
                        res.set_content(body, "application/json");
                      });
    server.start();
    p = test::product_with_api(server.base());
    p.environments.production.catalogue_public_key = signer.key64;
    // Staging gets a different key, so a list signed for one environment cannot pass for the
    // other.
    p.environments.staging.catalogue_public_key = staging_signer.key64;
  }

  Envelope signed_list(std::string_view text) const { return signer.wrap(text, "kvr-catalogue"); }
  std::string reply(std::string_view text) const { return write_envelope(signed_list(text)); }

  // Builds the client from p as it stands now: a test that changes the API address must do so
  // before calling this.
  App state(std::optional<std::string> token = std::nullopt) {
    App s;
    s.api = new_api_client(Environment::Production, std::move(token), p, test::test_options());
    return s;
  }

  std::string open_failure(const Envelope& e, Environment env = Environment::Production) {
    try {
      open_catalogue(env, e, p);
    } catch (const Error& err) {
      std::string out;
      for (const std::string& layer : err.chain()) {
        // Cuts the parser's position off a layer, so the expected texts do not depend on where in
        // the payload the error lies. A layer without " at line " is kept whole, as rfind then
        // gives npos.
        out += (out.empty() ? "" : " / ") + layer.substr(0, layer.rfind(" at line "));
      }
      return out;
    }
    return "ok";
  }

  fs::path cache() const { return catalogue_path(Environment::Production, p); }

  testing::TempDir dir;
  // Takes its path from dir, so it has to be declared after dir, and it is destroyed before it.
  testing::ScopedDataDir data{dir.path()};
  test::Signer signer;
  test::Signer staging_signer;
  test::TestServer server;
  Product p;
  std::mutex mutex;
  std::deque<std::pair<int, std::string>> script;
};

TEST_F(CatalogueFetchTest, OpenLeavesOutUnsafeGamesAndOrdersBySortThenId) {
  json::Value games = {game("b", 2),
                       game("z", 1),
                       game("Bad_Game", 0),
                       game("a", 1),
                       game("m"),
                       game("ab", 1),
                       game("neg", -4),
                       game("dup", 0, "first"),
                       game("dup", 0, "second")};
  Catalogue c = open_catalogue(Environment::Production, signed_list(payload(5, games)), p);
  // Bad_Game is dropped for its id. A game without sort counts as 0: m follows the two dup entries
  // by id and comes before the games with sort 1. Entries equal in both sort and id are both kept,
  // in the order they were sent.
  EXPECT_EQ(ids(c), (std::vector<std::string>{"neg", "dup", "dup", "m", "a", "ab", "z", "b"}));
  EXPECT_EQ(c.games[1].name, "first");
  EXPECT_EQ(c.games[2].name, "second");
  EXPECT_EQ(c.at, 5);
  EXPECT_EQ(c.v, 1u);

  // Losing every game to the id check gives an empty list, not a refusal.
  Catalogue none = open_catalogue(Environment::Production,
                                  signed_list(payload(5, {game("Bad_Game"), game("../x")})), p);
  EXPECT_TRUE(none.games.empty());
}

TEST_F(CatalogueFetchTest, OpenRefusals) {
  const std::string security = "the game list did not pass its security check";
  json::Value no_site = game("g");
  no_site.erase("site");
  Envelope tampered = signed_list(payload(5));
  // The signature still belongs to the payload with at 5, so it cannot match this one.
  tampered.payload = base64url_encode(payload(6));
  struct Case {
    Envelope envelope;
    Environment env;
    std::string failure;
  };
  // A game without a required field refuses the whole list, unlike an unsafe id, which only drops
  // that game. A wrong env or v is reported in a message of its own, without the security text,
  // because such a list is properly signed.
  const std::vector<Case> cases = {
      {signer.wrap(payload(5), "kvr-other"), Environment::Production,
       security + " / expected a kvr-catalogue, got kvr-other"},
      {staging_signer.wrap(payload(5), "kvr-catalogue"), Environment::Production,
       security + " / signature does not match"},
      {tampered, Environment::Production, security + " / signature does not match"},
      {signed_list(payload(5, {game("a"), no_site})), Environment::Production,
       security + " / payload JSON / missing field `site`"},
      {signed_list(payload(5, json::Value::array(), "staging")), Environment::Production,
       "the game list is for staging (v1), not production"},
      {signed_list(payload(5, json::Value::array(), "production", 2)), Environment::Production,
       "the game list is for production (v2), not production"},
      {signed_list(payload(5)), Environment::Staging,
       security + " / signature does not match"},  // each environment has its own key
  };
  for (const Case& c : cases) EXPECT_EQ(open_failure(c.envelope, c.env), c.failure);
  // The same environment opens a list signed with its own key, which shows that the last refusal
  // above came from the key.
  EXPECT_EQ(open_failure(
                staging_signer.wrap(payload(5, json::Value::array(), "staging"), "kvr-catalogue"),
                Environment::Staging),
            "ok");
}

TEST_F(CatalogueFetchTest, SavedListMayBeAtMostTheMarginNewer) {
  save_catalogue(Environment::Production, signed_list(payload(1000)), p);
  // The margin is 300: a saved list at 1000 gives way to one at 700, but not to one at 699.
  Envelope older = signed_list(payload(700, {game("g")}));
  EXPECT_EQ(save_catalogue(Environment::Production, older, p).at, 700);
  EXPECT_EQ(testing::read_bytes(cache()), write_envelope(older));

  save_catalogue(Environment::Production, signed_list(payload(1000)), p);
  std::string before = testing::read_bytes(cache());
  try {
    save_catalogue(Environment::Production, signed_list(payload(699)), p);
    FAIL() << "saved";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the saved game list is newer");
  }
  EXPECT_EQ(testing::read_bytes(cache()), before);
  EXPECT_EQ(load_saved_catalogue(Environment::Production, p)->at, 1000);
  // There is no limit in the other direction, so a list newer by 4000 replaces the saved one.
  EXPECT_EQ(save_catalogue(Environment::Production, signed_list(payload(5000)), p).at, 5000);
  EXPECT_FALSE(load_saved_catalogue(Environment::Staging, p));
}

TEST_F(CatalogueFetchTest, UnusableCacheGivesNoListAndBlocksNothing) {
  EXPECT_FALSE(load_saved_catalogue(Environment::Production, p));
  // In turn: not JSON, JSON without an envelope's members, an envelope signed with another key,
  // and a rightly signed list meant for staging.
  for (std::string bytes : {std::string("not json"), std::string("{}"),
                            write_envelope(staging_signer.wrap(payload(9999), "kvr-catalogue")),
                            reply(payload(9999, json::Value::array(), "staging"))}) {
    testing::write_bytes(cache(), bytes);
    EXPECT_FALSE(load_saved_catalogue(Environment::Production, p)) << bytes;
  }
  // A cache signed with a key the product no longer carries is no reason to refuse a list.
  testing::write_bytes(cache(),
                       write_envelope(staging_signer.wrap(payload(9999), "kvr-catalogue")));
  // The cached 9999 would be far beyond the margin, but a cache that does not verify has no say in
  // the age check.
  EXPECT_EQ(save_catalogue(Environment::Production, signed_list(payload(1)), p).at, 1);
}

TEST_F(CatalogueFetchTest, RefreshSavesAndPutsTheListInPlace) {
  // Members the service adds around the envelope are not kept in the cache file.
  // The new list is reconciled at once: the older launcher's install of "g" is taken over.
  json::Value g = game("g");
  g["legacy"] = json::Value::object();
  g["linux"] = {{"executables", {"Game"}}};
  // The path is made of the game's own folder names, GameData and then Game, below the folder that
  // the environment variable names. The file in it carries the name of the listed executable.
  const fs::path older = dir.path() / "gamedata/GameData/Game";
  testing::write_bytes(older / "Game", "#!/bin/sh\n");
  ::setenv(p.env_var("GAME_DATA_DIR").c_str(), (dir.path() / "gamedata").c_str(), 1);
  json::Value with_extra = json::parse(reply(payload(50, {g})));
  // Sits beside the envelope's members and outside the signed payload, so the list still verifies;
  // the cache comparison below expects it gone.
  with_extra["served"] = "edge-3";
  script = {{200, with_extra.dump()}};
  App s = state("tok");
  // EXPECT rather than ASSERT, because the test must go on to clear the environment variable,
  // which would otherwise stay set for later tests.
  EXPECT_TRUE(refresh_catalogue(s, p));
  ::unsetenv(p.env_var("GAME_DATA_DIR").c_str());
  ASSERT_TRUE(s.catalogue);
  EXPECT_EQ(ids(*s.catalogue), std::vector<std::string>{"g"});
  ASSERT_EQ(s.settings.games.count("g"), 1u);
  EXPECT_EQ(s.settings.games.at("g").install_dir, older);
  EXPECT_EQ(testing::read_bytes(cache()), reply(payload(50, {g})));
  EXPECT_EQ(server.seen().at(0).authorization, "Bearer tok");
  EXPECT_EQ(s.api.token, "tok");
}

TEST_F(CatalogueFetchTest, RefusedSignInIsEndedAndTheListFetchedSignedOut) {
  ApiClient client = state("old").api;
  // Puts the token on disk, so that its removal after the 401 can be seen.
  set_token(client, "old", p);
  ASSERT_TRUE(fs::exists(token_file_path(Environment::Production, p)));
  script = {{401, R"({"error":{"code":"expired","message":"Sign in again."}})"},
            {200, reply(payload(60))}};
  App s = state("old");
  EXPECT_TRUE(refresh_catalogue(s, p));
  EXPECT_EQ(s.api.token, std::nullopt);
  EXPECT_FALSE(fs::exists(token_file_path(Environment::Production, p)));
  EXPECT_EQ(s.catalogue->at, 60);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer old");
  EXPECT_FALSE(seen[1].has_authorization);

  // Signed out already: the file is still removed and the request made once more.
  script = {{401, ""}, {200, reply(payload(70))}};
  App out = state();
  EXPECT_TRUE(refresh_catalogue(out, p));
  // The server's record keeps growing through the test: two requests from the first refresh and
  // two from this one.
  EXPECT_EQ(server.seen().size(), 4u);
}

TEST_F(CatalogueFetchTest, UndeliveredListKeepsTheHeldOneOrFails) {
  struct Case {
    std::deque<std::pair<int, std::string>> replies;
    size_t requests;
  };
  // Only a 401 earns a second request, and a second 401 ends it. A server error, or a 200 whose
  // body is no envelope, counts as undelivered after one request.
  const std::vector<Case> cases = {
      {{{401, ""}, {401, R"({"error":{"code":"c","message":"second"}})"}}, 2},
      {{{500, ""}}, 1},
      {{{200, "42"}}, 1},
  };
  for (const Case& c : cases) {
    size_t before = server.seen().size();
    script = c.replies;
    App held = state("t");
    // The 3 is the at value, checked after each refresh to show that the held list was left alone.
    held.catalogue = Catalogue{1, "production", 3, std::nullopt, {}};
    EXPECT_FALSE(refresh_catalogue(held, p));
    EXPECT_EQ(held.catalogue->at, 3);
    EXPECT_EQ(server.seen().size() - before, c.requests);
  }
  EXPECT_FALSE(fs::exists(cache()));

  // With no list to fall back on, the same replies throw, and the error carries the message of the
  // second answer, not the first.
  script = {{401, ""}, {401, R"({"error":{"code":"c","message":"second"}})"}};
  App empty = state("t");
  try {
    refresh_catalogue(empty, p);
    FAIL() << "refreshed";
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<ApiError>());
    EXPECT_EQ(e.find<ApiError>()->status, 401);
    EXPECT_EQ(e.text(), "second");
  }
  EXPECT_FALSE(empty.catalogue);
}

TEST_F(CatalogueFetchTest, NoNetworkAtStartUsesTheCache) {
  save_catalogue(Environment::Production, signed_list(payload(10, {game("g")})), p);
  // Nothing is expected to listen on this port, so the connection itself fails and no HTTP status
  // comes back.
  p.environments.production.api = "http://127.0.0.1:1";
  App s = state();
  s.catalogue = load_saved_catalogue(Environment::Production, p);
  ASSERT_TRUE(s.catalogue);
  EXPECT_FALSE(refresh_catalogue(s, p));
  EXPECT_EQ(ids(*s.catalogue), std::vector<std::string>{"g"});

  App none = state();
  try {
    refresh_catalogue(none, p);
    FAIL() << "refreshed";
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<ApiError>());
    EXPECT_EQ(e.find<ApiError>()->variant, ApiError::Variant::Network);
  }
}

TEST_F(CatalogueFetchTest, RefusedDeliveredListIsAnErrorAndChangesNothing) {
  save_catalogue(Environment::Production, signed_list(payload(1000, {game("kept")})), p);
  std::string before = testing::read_bytes(cache());
  json::Value no_site = game("g");
  no_site.erase("site");
  // In turn: signed with another key, a game without its site, and a list 900 older than the saved
  // one, well past the margin of 300. All arrive with status 200, so each throws although a list
  // is held.
  for (const std::string& body :
       {write_envelope(staging_signer.wrap(payload(2000), "kvr-catalogue")),
        reply(payload(2000, {no_site})), reply(payload(100))}) {
    script = {{200, body}};
    App s = state();
    s.catalogue = load_saved_catalogue(Environment::Production, p);
    EXPECT_THROW(refresh_catalogue(s, p), Error);
    EXPECT_EQ(ids(*s.catalogue), std::vector<std::string>{"kept"});
  }
  EXPECT_EQ(testing::read_bytes(cache()), before);
}

}  // namespace
}  // namespace kvr
