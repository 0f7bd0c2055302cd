/*
 * Tests two stages: reading a catalogue's JSON text into records, and check_game, which judges the
 * contents of one game already read. Reader tests alter the JSON of minimal_game, wrap it with
 * payload_with and parse it through read_payload or read_error. The check_game table changes
 * fields of a cloned record directly, so its values do not pass through the reader. The reader
 * settles shape and types, while check_game settles which names, paths and arguments are
 * acceptable.
 */
#include "core/base/catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kvr {
namespace {

// A game with every required member and nothing else.
json::Value minimal_game() {
  // Returned by value, so a test may alter its copy freely. The id matters beyond this function:
  // the check_game table expects "dark-forest-2" inside its messages.
  return json::Value::parse(R"({
    "id": "dark-forest-2", "state": "released", "name": "Dark Forest 2",
    "site": "https://example.test/df2",
    "channels": [{"id": "release", "label": "Release"}],
    "build": {"executables": ["Game.exe"]},
    "folders": {"data": "DarkForest2", "defaultGame": "Game"},
    "contract": {"formatPrefix": "df2", "envPrefix": "DF2"},
    "releasePublicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "you": {"visible": true, "install": true}
  })");
}

// The inner braces around the game make a list of one. The game is taken as any JSON value, which
// lets a test pass the number 5 where an object belongs.
std::string payload_with(const json::Value& game) {
  json::Value doc = {{"v", 1}, {"env", "production"}, {"at", 1700000000}, {"games", {game}}};
  return doc.dump();
}

Catalogue read_payload(std::string_view text) { return json::read<Catalogue>(text); }

// The reader's message without its " at line L column C".
std::string read_error(std::string_view text) {
  try {
    read_payload(text);
  } catch (const Error& e) {
    std::string m = e.text();
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
  }
  // Reached when nothing was thrown; the tables use the same word to expect success.
  return "ok";
}

// Absent members end up in different states: plain ones as 0, false or "", free-form JSON as null,
// lists and maps as empty, and optional records as no value. Code that reads them must test for
// the matching state.
TEST(CatalogueRecords, AbsentMembersTakeTheirDefaults) {
  Catalogue c = read_payload(payload_with(minimal_game()));
  EXPECT_EQ(c.v, 1u);
  EXPECT_EQ(c.env, "production");
  EXPECT_EQ(c.at, 1700000000);
  EXPECT_FALSE(c.account);
  ASSERT_EQ(c.games.size(), 1u);
  const Game& g = c.games[0];
  EXPECT_EQ(g.sort, 0);
  EXPECT_EQ(g.studio, "");
  EXPECT_EQ(g.tagline, "");
  EXPECT_EQ(g.site_staging, "");
  EXPECT_TRUE(g.links.empty());
  EXPECT_TRUE(g.theme.is_null());
  EXPECT_TRUE(g.art.is_null());
  EXPECT_TRUE(g.text.is_null());
  EXPECT_FALSE(g.macos);
  EXPECT_FALSE(g.linux);
  EXPECT_FALSE(g.legacy);
  EXPECT_FALSE(g.build.prerequisites);
  EXPECT_FALSE(g.build.pass_data_dir_arg);
  EXPECT_TRUE(g.folders.saves.empty());
  EXPECT_EQ(g.channels.at(0).about, "");
  EXPECT_FALSE(g.you.tester);
  EXPECT_EQ(g.you.grade, "");
  EXPECT_TRUE(g.you.channels.empty());
  // Shows that the required members alone are enough for check_game too, not just for the reader.
  EXPECT_NO_THROW(check_game(g));
}

// The values compared below differ from the defaults, such as sort -3 against 0, so a member the
// reader passed over would fail its check.
TEST(CatalogueRecords, EveryMemberIsRead) {
  json::Value g = minimal_game();
  g["sort"] = -3;
  g["studio"] = "Studio";
  g["tagline"] = "Into the woods";
  g["siteStaging"] = "https://staging.example.test/df2";
  // A link's value need not be text: the number 7 is kept as it stands.
  g["links"] = {{"news", "/news/{slug}"}, {"store", 7}};
  g["channels"].push_back({{"id", "beta"}, {"label", "Beta"}, {"about", "Early"}});
  g["build"] = {{"executables", {"Game.exe"}},
                {"prerequisites", "redist/setup.exe"},
                {"passDataDirArg", "--data={dataDir}"}};
  g["macos"] = {{"executables", {"Game.app/Contents/MacOS/Game"}}};
  g["linux"] = {{"executables", {"game.x86_64", "bin/game"}}};
  g["folders"]["saves"] = {"Saves", "Profiles"};
  g["theme"] = {{"colors", {{"accent", "#fff"}}}};
  g["art"] = "https://cdn.example.test/art";
  // The list mixes text, a whole number, a fraction, null and a boolean, so the comparison with
  // r.text below shows that free-form JSON comes through unchanged.
  g["text"] = {{"notes", {"one", 2, 3.5, nullptr, true}}};
  g["legacy"] = {{"settingsFile", "settings.json"}};
  // With visible set to false the game is still read and still passes check_game; neither stage
  // drops it.
  g["you"] = {{"visible", false},
              {"install", true},
              {"tester", true},
              {"grade", "gold"},
              {"channels", {"beta"}}};
  // The negative time shows that "at" is a signed number with no lower limit at zero.
  Catalogue c = read_payload(
      json::Value({{"v", 1}, {"env", "staging"}, {"at", -5}, {"account", "ann"}, {"games", {g}}})
          .dump());
  EXPECT_EQ(c.env, "staging");
  EXPECT_EQ(c.at, -5);
  EXPECT_EQ(c.account, "ann");
  const Game& r = c.games.at(0);
  EXPECT_EQ(r.sort, -3);
  EXPECT_EQ(r.tagline, "Into the woods");
  EXPECT_EQ(r.links.at("store"), 7);
  ASSERT_EQ(r.channels.size(), 2u);
  EXPECT_EQ(r.channels[1].about, "Early");
  EXPECT_EQ(r.build.prerequisites, "redist/setup.exe");
  // Reading leaves the {dataDir} placeholder in the text; nothing is filled in at this stage.
  EXPECT_EQ(r.build.pass_data_dir_arg, "--data={dataDir}");
  ASSERT_TRUE(r.linux);
  EXPECT_EQ(r.linux->executables, (std::vector<std::string>{"game.x86_64", "bin/game"}));
  EXPECT_EQ(r.folders.saves, (std::vector<std::string>{"Saves", "Profiles"}));
  EXPECT_EQ(r.text, g["text"]);
  ASSERT_TRUE(r.legacy);
  EXPECT_EQ(*r.legacy, g["legacy"]);
  EXPECT_TRUE(r.you.tester);
  EXPECT_EQ(r.you.channels, std::vector<std::string>{"beta"});
  EXPECT_NO_THROW(check_game(r));

  // Compared as JSON values, so the nested records and the optional ones filled in above take part
  // in a single check.
  Game copy = r.clone();
  EXPECT_EQ(json::to_value(copy), json::to_value(r));
}

// Null equals absence just for members that have a no-value state. A member with a plain default
// differs: tagline may be left out, but null there is an error, as ReaderRulesAndTypeErrors shows.
TEST(CatalogueRecords, NullOptionalMembersReadAsAbsent) {
  json::Value g = minimal_game();
  g["macos"] = nullptr;
  g["linux"] = nullptr;
  g["legacy"] = nullptr;
  g["build"]["prerequisites"] = nullptr;
  g["build"]["passDataDirArg"] = nullptr;
  // A member the records do not know is passed over, so a payload with additional members can
  // still be read.
  g["futureMember"] = {{"anything", {1, 2}}};
  // Taken out as a value of its own, because the catalogue is a temporary that ends with this
  // statement and a reference into it would dangle.
  const Game r = read_payload(payload_with(g)).games.at(0);
  EXPECT_FALSE(r.macos);
  EXPECT_FALSE(r.linux);
  EXPECT_FALSE(r.legacy);
  EXPECT_FALSE(r.build.prerequisites);
  EXPECT_FALSE(r.build.pass_data_dir_arg);
}

// A repeated key inside free-form JSON is settled by the last value, whereas a repeated member of
// a record is refused, as the doubled "v" in PayloadLevelRules shows.
TEST(CatalogueRecords, FreeFormObjectsAreOrderedAndKeepTheLastDuplicate) {
  std::string game = minimal_game().dump();
  // The members are spliced in as text, since a JSON value in memory cannot hold the key "store"
  // twice. The appended text ends with a brace that closes the game again.
  game.pop_back();  // the closing brace
  game += R"(,"theme":{"b":1,"a":{"d":1,"c":2}},"links":{"store":"x","news":"y","store":"z"}})";
  const Game r =
      read_payload(R"({"v":1,"env":"production","at":0,"games":[)" + game + "]}").games.at(0);
  // Keys come out sorted at both levels: "b" came before "a" in the input, and "d" before "c".
  EXPECT_EQ(r.theme.dump(), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(r.links.size(), 2u);
  EXPECT_EQ(r.links.at("store"), "z");
  // "store" came first in the text, so finding "news" in front shows that links are ordered by key
  // as well.
  EXPECT_EQ(r.links.begin()->first, "news");
}

TEST(CatalogueRecords, ReaderRulesAndTypeErrors) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;  // applied to the game
    const char* message;
  };
  // A record may also be given as an array of its members in order, which is why the one-element
  // folders fail on length and not on type. A fraction is refused for a whole number, and 1 does
  // not count as true.
  const Case cases[] = {
      {"tagline null", [](json::Value& g) { g["tagline"] = nullptr; }, "invalid type: null"},
      {"id missing", [](json::Value& g) { g.erase("id"); }, "missing field `id`"},
      {"you.install missing", [](json::Value& g) { g["you"].erase("install"); },
       "missing field `install`"},
      {"contract missing", [](json::Value& g) { g.erase("contract"); }, "missing field `contract`"},
      {"sort fraction", [](json::Value& g) { g["sort"] = 1.5; }, "invalid type: floating point"},
      {"visible as number", [](json::Value& g) { g["you"]["visible"] = 1; }, "invalid type"},
      {"build not object", [](json::Value& g) { g["build"] = "x"; }, "expected struct Build"},
      {"game not object", [](json::Value& g) { g = 5; }, "expected struct Game"},
      {"folders as array, too short", [](json::Value& g) { g["folders"] = {"Data"}; },
       "invalid length 1, expected struct GameFolders"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change does not carry over into the next.
    json::Value g = minimal_game();
    c.change(g);
    std::string got = read_error(payload_with(g));
    // The expected text may stand anywhere in the message, so an entry can leave out what the
    // reader adds around it.
    EXPECT_NE(got.find(c.message), std::string::npos) << c.what << ": " << got;
  }
}

TEST(CatalogueRecords, PayloadLevelRules) {
  const std::string game = minimal_game().dump();
  struct Case {
    std::string text;
    const char* message;
  };
  // The array form follows the member order v, env, at, account, games, with null for no account.
  // In the object form the order is free. The value 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold, and is refused rather than wrapped to 0. Both 1e0 and 1.0 count as
  // floating point although their values are whole.
  const Case cases[] = {
      {R"({"v":1,"env":"production","at":0,"games":[]})", "ok"},
      {R"({"games":[],"at":0,"env":"production","v":1,"extra":{"x":[1]}})", "ok"},
      {R"([1,"production",0,null,[]])", "ok"},
      {R"({"v":1,"env":"production","at":0,"games":[],"v":1})", "duplicate field `v`"},
      {R"({"v":1,"env":"production","games":[]})", "missing field `at`"},
      {R"({"v":4294967296,"env":"production","at":0,"games":[]})", "invalid value"},
      {R"({"v":1e0,"env":"production","at":0,"games":[]})", "invalid type: floating point"},
      {R"({"v":1,"env":"production","at":1.0,"games":[]})", "invalid type: floating point"},
      {R"({"v":1,"env":null,"at":0,"games":[]})", "invalid type: null"},
      {R"("catalogue")", "expected struct Catalogue"},
      // One malformed game spoils the whole list.
      {R"({"v":1,"env":"production","at":0,"games":[)" + game + R"(,{"id":"x"}]})",
       "missing field"},
  };
  for (const auto& c : cases) {
    std::string got = read_error(c.text);
    // Success is compared exactly, because a search for "ok" would also match an error that merely
    // contains those letters, as in "token".
    if (std::string_view(c.message) == "ok") {
      EXPECT_EQ(got, "ok") << c.text;
    } else {
      EXPECT_NE(got.find(c.message), std::string::npos) << c.text << ": " << got;
    }
  }
}

// Each case makes its change to a game that passes, so the outcome can be put down to that change.
// The rules cover the id, folder names, executable paths, the data folder argument, the
// environment prefix and the legacy settings file.
TEST(CheckGame, SafetyRules) {
  struct Case {
    const char* what;
    std::function<void(Game&)> change;
    const char* message;  // "" for success
  };
  // 64 bytes is the longest folder name accepted; the case with one more "s" is refused.
  const std::string s64(64, 's');
  // Texts with a NUL are built with an explicit length, since std::string("a\0b") would stop at
  // the NUL and hold just "a". Paths are relative with forward slashes, and ".." is refused even
  // inside a name such as "..hidden". The data folder argument starts with a dash and ends in
  // "={dataDir}", so "-={dataDir}" is the shortest one accepted, and a single trailing blank is
  // enough to refuse it.
  const Case cases[] = {
      {"id dark-forest-2", [](Game& g) { g.id = "dark-forest-2"; }, ""},
      {"id upper case", [](Game& g) { g.id = "Dark-Forest"; }, "bad game id Dark-Forest"},
      {"id underscore", [](Game& g) { g.id = "dark_forest"; }, "bad game id dark_forest"},
      {"id empty", [](Game& g) { g.id = ""; }, "bad game id "},
      {"id with NUL", [](Game& g) { g.id = std::string("a\0b", 3); }, "bad game id"},
      {"saves of 64 bytes", [&](Game& g) { g.folders.saves = {s64}; }, ""},
      {"saves of 65 bytes", [&](Game& g) { g.folders.saves = {s64 + "s"}; },
       "bad folder names for dark-forest-2"},
      {"hidden saves", [](Game& g) { g.folders.saves = {".saves"}; }, "bad folder names for"},
      {"saves with slash", [](Game& g) { g.folders.saves = {"saves/2024"}; },
       "bad folder names for"},
      {"saves non-ASCII", [](Game& g) { g.folders.saves = {"sauvegard\xC3\xA9"}; },
       "bad folder names for"},
      {"saves with spaces", [](Game& g) { g.folders.saves = {"My Saves_1.0"}; }, ""},
      {"data dot-dot", [](Game& g) { g.folders.data = ".."; }, "bad folder names for"},
      {"defaultGame empty", [](Game& g) { g.folders.default_game = ""; }, "bad folder names for"},
      {"defaultGame tab", [](Game& g) { g.folders.default_game = "a\tb"; }, "bad folder names for"},
      {"linux relative paths",
       [](Game& g) {
         // The outer braces build the record and the inner ones its list of executables, so these
         // are two paths.
         g.linux = PlatformBuild{{"bin/game", "game.x86_64"}};
       },
       ""},
      {"linux absolute", [](Game& g) { g.linux = PlatformBuild{{"/bin/game"}}; },
       "bad executable paths for dark-forest-2"},
      {"linux parent", [](Game& g) { g.linux = PlatformBuild{{"../game"}}; },
       "bad executable paths for"},
      {"linux dot-dot in a name", [](Game& g) { g.linux = PlatformBuild{{"bin/..hidden"}}; },
       "bad executable paths for"},
      {"linux empty path", [](Game& g) { g.linux = PlatformBuild{{""}}; },
       "bad executable paths for"},
      {"linux line feed", [](Game& g) { g.linux = PlatformBuild{{"bin/ga\nme"}}; },
       "bad executable paths for"},
      {"linux NUL", [](Game& g) { g.linux = PlatformBuild{{std::string("bin\0x", 5)}}; },
       "bad executable paths for"},
      {"build drive letter", [](Game& g) { g.build.executables = {"C:game"}; },
       "bad executable paths for"},
      {"build backslash", [](Game& g) { g.build.executables = {"bin\\game.exe"}; },
       "bad executable paths for"},
      {"macos absolute", [](Game& g) { g.macos = PlatformBuild{{"/Applications/G"}}; },
       "bad executable paths for"},
      {"prerequisites parent", [](Game& g) { g.build.prerequisites = "../setup.exe"; },
       "bad executable paths for"},
      {"folders checked before paths",
       [](Game& g) {
         // Both rules are broken at once, and the message names the folders. This fixes the order
         // of the checks: with the paths checked first, the other message would come out.
         g.folders.data = "";
         g.build.executables = {"/x"};
       },
       "bad folder names for"},
      {"arg --data", [](Game& g) { g.build.pass_data_dir_arg = "--data={dataDir}"; }, ""},
      {"arg shortest", [](Game& g) { g.build.pass_data_dir_arg = "-={dataDir}"; }, ""},
      {"arg trailing space", [](Game& g) { g.build.pass_data_dir_arg = "--data={dataDir} "; },
       "bad data folder argument for dark-forest-2"},
      {"arg no dash", [](Game& g) { g.build.pass_data_dir_arg = "data={dataDir}"; },
       "bad data folder argument for"},
      {"arg blank instead of =", [](Game& g) { g.build.pass_data_dir_arg = "--data {dataDir}"; },
       "bad data folder argument for"},
      {"arg empty", [](Game& g) { g.build.pass_data_dir_arg = ""; },
       "bad data folder argument for"},
      {"arg tail only", [](Game& g) { g.build.pass_data_dir_arg = "={dataDir}"; },
       "bad data folder argument for"},
      {"arg quoted", [](Game& g) { g.build.pass_data_dir_arg = "--data=\"{dataDir}\""; },
       "bad data folder argument for"},
      {"arg line feed", [](Game& g) { g.build.pass_data_dir_arg = "--a\nb={dataDir}"; },
       "bad data folder argument for"},
      {"env prefix with digits and _", [](Game& g) { g.contract.env_prefix = "DF_2"; }, ""},
      {"env prefix with =", [](Game& g) { g.contract.env_prefix = "DF=1"; },
       "bad environment prefix for dark-forest-2"},
      {"env prefix with space", [](Game& g) { g.contract.env_prefix = "DF 2"; },
       "bad environment prefix for"},
      {"env prefix with NUL", [](Game& g) { g.contract.env_prefix = std::string("D\0F", 3); },
       "bad environment prefix for"},
      {"legacy plain name",
       [](Game& g) {
         // The legacy member is free-form JSON, so the reader does not vet this name and
         // check_game has to look inside it.
         g.legacy = json::Value{{"settingsFile", "old-settings.json"}};
       },
       ""},
      {"legacy without a text",
       [](Game& g) {
         // A settingsFile that is not text holds no name to judge, so it passes, as does a legacy
         // value that is no object at all.
         g.legacy = json::Value{{"settingsFile", 3}};
       },
       ""},
      {"legacy not an object", [](Game& g) { g.legacy = json::Value("yes"); }, ""},
      {"legacy with a folder",
       [](Game& g) {
         // The value has to be one plain file name; this one climbs two folders up before it goes
         // down again.
         g.legacy = json::Value{{"settingsFile", "../../.ssh/id_rsa"}};
       },
       "bad legacy settings file for dark-forest-2"},
      {"legacy with a slash",
       [](Game& g) {
         // A slash alone is enough for refusal, with no ".." in the path.
         g.legacy = json::Value{{"settingsFile", "a/b"}};
       },
       "bad legacy settings file for"},
      {"legacy dot-dot",
       [](Game& g) {
         // There is no slash to catch here, but ".." names the parent folder and not a file.
         g.legacy = json::Value{{"settingsFile", ".."}};
       },
       "bad legacy settings file for"},
      {"legacy control character",
       [](Game& g) {
         // The \x escape takes in as many hex digits as follow it; the dot ends it, so this is the
         // single byte 01 and then ".json".
         g.legacy = json::Value{{"settingsFile", "a\x01.json"}};
       },
       "bad legacy settings file for"},
  };
  // Read once and cloned for each case below, so the changes do not add up.
  const Game base = read_payload(payload_with(minimal_game())).games.at(0);
  for (const auto& c : cases) {
    Game g = base.clone();
    c.change(g);
    // Stays empty when check_game does not throw, which is what an empty expected message stands
    // for.
    std::string got = "";
    try {
      check_game(g);
    } catch (const Error& e) {
      got = e.text();
    }
    if (std::string(c.message).empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      // rfind from position 0 can match just at the start, so the expected text is a prefix: "bad
      // folder names for" fits whichever id follows.
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.what << ": " << got;
    }
  }
}

// The function judges a whole name, not one character. A name has 1 to 64 bytes; blanks,
// underscores and dots are accepted, but not a dot in front, which also rules out "." and "..". A
// dot at the end passes.
TEST(CheckGame, IsNameChar) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The last name is given length 2 so that its NUL is part of it; without the length it would be
  // the accepted name "a".
  const Case cases[] = {
      {"Saves", true},
      {"My Saves_1.0", true},
      {"a", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a.", true},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xC3\xA9", false},
      {"a:b", false},
      {std::string("a\0", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_name_char(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace kvr
