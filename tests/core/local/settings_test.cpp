/*
 * Pins down how the settings file is read and written, down to the byte. Tests put raw text in the
 * data folder and compare what load_settings makes of it, or fill a Settings, call write_settings
 * and compare the file. Whole records are compared through their JSON text, so a field that
 * changes unnoticed still fails a test. Reading falls back to the defaults on a bad file, while
 * writing throws an Error.
 */
#include "core/local/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/files.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

// A data folder of our own through KVR_DATA_DIR, put back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = product();
    p_.env_prefix = "KVR";
  }
  std::filesystem::path file() const { return dir_ / "data/launcher-settings.json"; }
  // The folder is made first because an ofstream doesn't create one. Binary mode keeps the bytes
  // as given, which the comparisons with read_file rely on.
  void put(std::string_view text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  testing::ScopedDataDir data_dir_{dir_ / "data"};
  Product p_;
};

// The settings as the file holds them, for comparing whole records.
std::string bytes_of(const Settings& s) { return json::write_pretty(s); }

// Doubles as the expected file for a default record, so a new field, another order or other
// indentation in the written JSON has to be repeated here.
const char* const kDefaultsText = R"({
  "environment": "production",
  "bandwidth_limit": 0,
  "auto_update": true,
  "last_game": null,
  "games": {},
  "legacy_imported": false,
  "legacy_uninstall_answered": false,
  "close_quits": false,
  "folders_chosen": false,
  "window": null
})";

// One fault anywhere discards the whole file. Many cases carry a good "auto_update": false beside
// the fault: the default is true, so a reader that kept the good fields would show up in the
// comparison.
TEST_F(SettingsTest, InvalidFilesGiveExactlyTheDefaults) {
  // Numbers lie just past their range: 18446744073709551616 is 2^64 and 2147483648 is 2^31, one
  // more than a signed 32-bit value holds. The \xFF byte stands between two raw literals because a
  // raw literal doesn't process escapes.
  const std::string cases[] = {
      "",
      "null",
      "[]x",
      R"({"auto_update": false} x)",
      R"({"auto_update": false,} )",
      R"({"auto_update": false, "auto_update": false})",
      R"({"environment": "testing", "auto_update": false})",
      R"({"environment": null, "auto_update": false})",
      R"({"bandwidth_limit": -1, "auto_update": false})",
      R"({"bandwidth_limit": 1.5, "auto_update": false})",
      R"({"bandwidth_limit": 18446744073709551616, "auto_update": false})",
      R"({"auto_update": "no"})",
      R"({"auto_update": null})",
      R"({"auto_update": false, "window": {"x": 1, "y": 2, "width": 3}})",
      R"({"auto_update": false, "window": {"x": 1, "y": 2, "width": -3, "height": 4}})",
      R"({"auto_update": false, "window": {"x": 2147483648, "y": 2, "width": 3, "height": 4}})",
      R"({"auto_update": false, "games": []})",
      R"({"auto_update": false, "games": {"a": 1}})",
      R"({"auto_update": false, "games": {"a": {"pinned": null}}})",
      R"({"auto_update": false, "games": {"a": {"install_dir": 5}}})",
      R"({"auto_update": false, "games": {"a": {"last_played_at": 1.0}}})",
      R"({"auto_update": false, "games": {"a": {"channel": "x", "channel": "y"}}})",
      R"({"auto_update": false, "last_game": "caf)"
      "\xFF"
      R"("})",
      "\xEF\xBB\xBF{\"auto_update\": false}",  // a byte-order mark is no JSON white space
      "{\"auto_update\": false}\f",
  };
  for (const auto& text : cases) {
    put(text);
    EXPECT_EQ(bytes_of(load_settings(p_)), kDefaultsText) << text;
    std::string after = read_file(file());
    // Loading must not repair or replace a bad file, so the user's text is still there afterwards.
    EXPECT_EQ(after, text) << "the file was touched";
  }
  // A missing file is no error either and reads like an invalid one.
  std::filesystem::remove(file());
  EXPECT_EQ(bytes_of(load_settings(p_)), kDefaultsText);
}

TEST_F(SettingsTest, ReadingIsLenient) {
  put("{}");
  EXPECT_EQ(bytes_of(load_settings(p_)), kDefaultsText);

  // Space, tab, carriage return and line feed are the white space JSON allows around a value; the
  // form feed among the invalid cases is not.
  put(" \t\r\n{\"auto_update\": false}\n\t \r");
  Settings s = load_settings(p_);
  EXPECT_FALSE(s.auto_update);
  Settings expected;
  expected.auto_update = false;
  EXPECT_EQ(bytes_of(s), bytes_of(expected));

  // Keys come in any order, and unknown ones are skipped at the top level, in the window and in a
  // game. A repeated game id is accepted, unlike a repeated field, which makes the file invalid.
  // The bandwidth limit here is 2^64 - 1, the largest value that still fits.
  put(R"({
    "window": {"height": 600, "extra": [1], "y": -20, "x": -1920, "width": 800},
    "unknown": {"deep": [1, 2, {"x": null}]},
    "games": {
      "zeta": {"pinned": true, "future": 1},
      "alpha": {"last_played_at": -5, "install_dir": "/games/Alpha", "auto_update": false},
      "zeta": {"update_held": true}
    },
    "environment": "staging", "bandwidth_limit": 18446744073709551615,
    "last_game": "alpha", "folders_chosen": true, "close_quits": true,
    "legacy_imported": true, "legacy_uninstall_answered": true
  })");
  s = load_settings(p_);
  EXPECT_EQ(s.environment, Environment::Staging);
  EXPECT_EQ(s.bandwidth_limit, 18446744073709551615u);
  EXPECT_EQ(s.last_game, "alpha");
  EXPECT_TRUE(s.folders_chosen && s.close_quits && s.legacy_imported &&
              s.legacy_uninstall_answered);
  ASSERT_TRUE(s.window);
  EXPECT_EQ(s.window->x, -1920);
  EXPECT_EQ(s.window->y, -20);
  EXPECT_EQ(s.window->width, 800u);
  EXPECT_EQ(s.window->height, 600u);
  ASSERT_EQ(s.games.size(), 2u);
  EXPECT_EQ(s.games.at("alpha").last_played_at, -5);
  EXPECT_EQ(s.games.at("alpha").install_dir, std::filesystem::path("/games/Alpha"));
  EXPECT_EQ(s.games.at("alpha").auto_update, false);
  // A game id given twice keeps its last value, whole.
  EXPECT_TRUE(s.games.at("zeta").update_held);
  // The first "zeta" had pinned set; the second replaces it instead of being merged into it, so
  // pinned is back at its default.
  EXPECT_FALSE(s.games.at("zeta").pinned);

  // The array form, values in field order.
  put(R"(["staging", 5, false, null, {"g": [null, "/x", "b1"]}])");
  // Short arrays are enough: five of the ten top-level values and three of a game's nine. In "g"
  // the order gives null for channel, "/x" for install_dir and "b1" for installed_build. Moving a
  // field in the record would therefore change what such a file means.
  s = load_settings(p_);
  EXPECT_EQ(s.environment, Environment::Staging);
  EXPECT_EQ(s.bandwidth_limit, 5u);
  EXPECT_EQ(s.games.at("g").install_dir, std::filesystem::path("/x"));
  EXPECT_EQ(s.games.at("g").installed_build, "b1");
}

TEST_F(SettingsTest, InstallFoldersWithControlCharactersReadAsAbsent) {
  const struct {
    const char* stored;  // the JSON string as the file holds it
    std::optional<std::string> read;
  } cases[] = {
      {R"("/games/A")", "/games/A"},
      {R"("\u0000")", std::nullopt},
      {R"("/games/A\u0000/etc")", std::nullopt},
      {R"("/games/\n/A")", std::nullopt},
      {R"("/games/\u007f")", std::nullopt},
  };
  for (const auto& c : cases) {
    put(fmt::format(R"({{"games": {{"g": {{"install_dir": {}, "pinned": true}}}}}})", c.stored));
    const Settings s = load_settings(p_);
    ASSERT_TRUE(s.games.contains("g")) << c.stored;
    const auto& dir = s.games.at("g").install_dir;
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.read) << c.stored;
    EXPECT_TRUE(s.games.at("g").pinned) << "the rest of the record is kept";
  }
}

// Fixes the key order, the two-space indentation and null for values not set. Games are sorted by
// the bytes of their id, not by insertion: "Zeta" was added last but comes first, since 'Z' is
// 0x5A and 'a' is 0x61.
TEST_F(SettingsTest, WrittenBytesExactly) {
  Settings s;
  s.environment = Environment::Staging;
  s.bandwidth_limit = 1048576;
  s.last_game = "alpha";
  s.window = WindowPlace{-10, -20, 1280, 720};
  s.folders_chosen = true;
  GameSettings& a = game_settings_entry(s, "alpha");
  a.channel = "beta";
  a.install_dir = "/games/Alpha \"One\"";
  a.installed_build = "2024.1";
  a.installed_channel = "beta";
  a.auto_update = false;
  a.update_held = true;
  a.pinned = true;
  a.last_played_at = -7;
  a.installed_notes = "Line one\nline two";
  game_settings_entry(s, "Zeta");
  write_settings(s, p_);
  const std::string expected = R"({
  "environment": "staging",
  "bandwidth_limit": 1048576,
  "auto_update": true,
  "last_game": "alpha",
  "games": {
    "Zeta": {
      "channel": null,
      "install_dir": null,
      "installed_build": null,
      "installed_channel": null,
      "auto_update": null,
      "update_held": false,
      "pinned": false,
      "last_played_at": null,
      "installed_notes": null
    },
    "alpha": {
      "channel": "beta",
      "install_dir": "/games/Alpha \"One\"",
      "installed_build": "2024.1",
      "installed_channel": "beta",
      "auto_update": false,
      "update_held": true,
      "pinned": true,
      "last_played_at": -7,
      "installed_notes": "Line one\nline two"
    }
  },
  "legacy_imported": false,
  "legacy_uninstall_answered": false,
  "close_quits": false,
  "folders_chosen": true,
  "window": {
    "x": -10,
    "y": -20,
    "width": 1280,
    "height": 720
  }
})";
  EXPECT_EQ(read_file(file()), expected);
  // What was written reads back to the same record, and writes the same bytes again.
  EXPECT_EQ(bytes_of(load_settings(p_)), expected);
}

TEST_F(SettingsTest, UnknownKeysAreGoneAfterTheNextWrite) {
  put(R"({"auto_update": false, "theme": "dark", "games": {"a": {"pinned": true, "x": 1}}})");
  // Unknown keys have no place in Settings, so they are lost on loading and the write can't bring
  // them back; the known values beside them survive.
  write_settings(load_settings(p_), p_);
  std::string text = read_file(file());
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_NE(text.find("\"pinned\": true"), std::string::npos);
  EXPECT_NE(text.find("\"auto_update\": false"), std::string::npos);
}

TEST_F(SettingsTest, GameSettingsEntryInsertsOnceAndKeepsChanges) {
  Settings s;
  // A new entry is stored at once, with the optional values null and the flags false.
  GameSettings& first = game_settings_entry(s, "alpha");
  EXPECT_EQ(json::write_compact(first),
            R"({"channel":null,"install_dir":null,"installed_build":null,)"
            R"("installed_channel":null,"auto_update":null,"update_held":false,"pinned":false,)"
            R"("last_played_at":null,"installed_notes":null})");
  first.pinned = true;
  EXPECT_TRUE(game_settings_entry(s, "alpha").pinned);
  // The same address proves that callers get the stored record and not a copy, so changes made
  // through the reference end up in the next write.
  EXPECT_EQ(&game_settings_entry(s, "alpha"), &s.games.at("alpha"));
  EXPECT_EQ(s.games.size(), 1u);
}

TEST_F(SettingsTest, InvalidUtf8InstallFolderLeavesTheFileAlone) {
  put(kDefaultsText);
  Settings s;
  s.auto_update = false;
  // A path may hold any byte on Linux, but JSON text has to be UTF-8, so this folder can't be
  // stored.
  game_settings_entry(s, "a").install_dir = std::filesystem::path("/games/\xFF");
  try {
    write_settings(s, p_);
    FAIL() << "written";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "path contains invalid UTF-8 characters");
  }
  // The changed auto_update would show here if anything had been written. The check for the
  // temporary file makes sure that a refused write leaves nothing beside the settings either.
  EXPECT_EQ(read_file(file()), kDefaultsText);
  EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(file())));
}

TEST_F(SettingsTest, WriteCreatesTheDataFolderAndReportsAFailedWrite) {
  Settings s;
  write_settings(s, p_);
  EXPECT_EQ(read_file(file()), kDefaultsText);

  // A data folder that cannot exist: its place is taken by a file.
  std::ofstream(dir_ / "blocked") << "x";
  ::setenv("KVR_DATA_DIR", (dir_ / "blocked").c_str(), 1);
  try {
    // The data folder is looked up again at each write: the same record went to dir_/data before,
    // and the error now names the new place.
    write_settings(s, p_);
    FAIL() << "written";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "create " + (dir_ / "blocked").string());
  }
}

}  // namespace
}  // namespace kvr
