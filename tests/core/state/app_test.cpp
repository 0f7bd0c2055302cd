/*
 * Tests how the launcher's state is loaded at start and what happens once the catalogue is known:
 * choosing a channel, taking over older installs and finishing interrupted ones. Each test has its
 * own directory and a Product with the prefix KVRTEST, so the variables set in SetUp lead data,
 * game and token paths there. Tests of the start go through load_app, while app_with builds an App
 * in memory whose catalogue reconcile_catalogue and recover_installs then work on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/base/files.hpp"
#include "core/install/install_folder.hpp"
#include "core/state/app_state.hpp"
#include "core/state/games.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;

// Data, game-data and token locations of our own through the launcher's variables.
class AppTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and the directory is removed first in
  // case an earlier run left one of the same name. p_ is a copy, so the new prefix does not touch
  // product().
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kvr-app-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    p_ = product();
    p_.env_prefix = "KVRTEST";
    ::setenv("KVRTEST_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::setenv("KVRTEST_GAME_DATA_DIR", (dir_ / "gamedata").c_str(), 1);
    ::setenv("KVRTEST_TOKEN_FILE", (dir_ / "token").c_str(), 1);
  }
  // Environment variables belong to the whole process, so they are cleared before another test can
  // see them.
  void TearDown() override {
    ::unsetenv("KVRTEST_DATA_DIR");
    ::unsetenv("KVRTEST_GAME_DATA_DIR");
    ::unsetenv("KVRTEST_TOKEN_FILE");
    fs::remove_all(dir_);
  }

  // An output stream does not create folders, so the parents are made first.
  void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  fs::path settings_file() const { return dir_ / "data/launcher-settings.json"; }
  // "Older" must equal the folders.data value that legacy_game sets.
  fs::path game_data() const { return dir_ / "gamedata/Older"; }

  // Makes a game that may have older data. The default empty object allows a take-over with the
  // usual settings file name, while a JSON null prevents it. For the id "a" the default folder is
  // "game-a", with "bin/run" as its executable.
  static Game legacy_game(std::string id, json::Value legacy = json::Value::object()) {
    Game g;
    g.id = std::move(id);
    g.name = "Game " + g.id;
    g.folders.data = "Older";
    g.folders.default_game = "game-" + g.id;
    g.linux = PlatformBuild{{"bin/run"}};
    g.legacy = std::move(legacy);
    return g;
  }

  // Settings start out empty instead of being read from disk, so a test sees only the entries it
  // adds and those made by the code it calls.
  App app_with(std::vector<Game> games) {
    App app{new_api_client(Environment::Production, std::nullopt, p_), Settings{}, Catalogue{}};
    app.catalogue->games = std::move(games);
    return app;
  }

  fs::path dir_;
  Product p_;
};

TEST_F(AppTest, FirstStartWritesTheSettingsWithTheTakeOverFlag) {
  App app = load_app(std::nullopt, p_);
  EXPECT_TRUE(app.settings.legacy_imported);
  EXPECT_FALSE(app.api.token.has_value());
  EXPECT_FALSE(app.catalogue.has_value());
  ASSERT_TRUE(fs::exists(settings_file()));
  // Reads the file back, because the flag in memory does not show that it was saved.
  EXPECT_TRUE(load_settings(p_).legacy_imported);
}

TEST_F(AppTest, StagingOverrideIsKeptForLaterStarts) {
  App first = load_app(Environment::Staging, p_);
  EXPECT_EQ(first.settings.environment, Environment::Staging);
  EXPECT_EQ(first.api.environment, Environment::Staging);
  // No environment is passed this time, so Staging can only come from what the first start saved.
  App later = load_app(std::nullopt, p_);
  EXPECT_EQ(later.settings.environment, Environment::Staging);
}

TEST_F(AppTest, StoredTokenOfTheEnvironmentSignsIn) {
  // This is the path that KVRTEST_TOKEN_FILE names, and the file must exist before load_app runs.
  put(dir_ / "token", "tok-123");
  EXPECT_EQ(load_app(std::nullopt, p_).api.token, "tok-123");
}

TEST_F(AppTest, ChannelChoice) {
  auto game = [](std::vector<std::string> offered, std::vector<std::string> allowed) {
    Game g;
    g.id = "g";
    for (auto& id : offered) g.channels.push_back(ChannelInfo{id, id, ""});
    g.you.channels = std::move(allowed);
    return g;
  };
  // The rows fix the order of choice: the saved channel if the game offers it, then an allowed
  // channel that is offered, then "release". With release and beta offered, a saved "gone" is
  // passed over and the allowed beta wins, while an allowed "other" is not offered and gives
  // release.
  struct Case {
    std::vector<std::string> offered, allowed;
    std::optional<std::string> saved;
    std::string expected;
  } cases[] = {
      {{}, {}, std::nullopt, "release"},
      {{}, {}, "beta", "release"},
      {{"release", "beta"}, {"beta"}, std::nullopt, "beta"},
      {{"release", "beta"}, {}, std::nullopt, "release"},
      {{"release", "beta"}, {"other"}, std::nullopt, "release"},
      {{"release", "beta"}, {}, "beta", "beta"},
      {{"release", "beta"}, {"beta"}, "gone", "beta"},
  };
  for (const Case& c : cases) {
    App app = app_with({});
    if (c.saved) game_settings_entry(app.settings, "g").channel = c.saved;
    const Game g = game(c.offered, c.allowed);
    EXPECT_EQ(effective_channel(app, g), c.expected) << c.saved.value_or("-");
    if (c.saved) {
      EXPECT_EQ(app.settings.games.at("g").channel, c.saved);  // never cleared
    }
  }
}

TEST_F(AppTest, GameSettingsOfNeverCreatesAnEntry) {
  Settings s;
  // Looking up an unknown id gives default values and leaves the map empty; only
  // game_settings_entry adds an entry.
  EXPECT_FALSE(game_settings_of(s, "g").installed_build.has_value());
  EXPECT_TRUE(s.games.empty());
  game_settings_entry(s, "g").installed_build = "b1";
  EXPECT_EQ(game_settings_of(s, "g").installed_build, "b1");
}

TEST_F(AppTest, TakeOverByInstallRecordCopiesTheOlderChoices) {
  const fs::path older_dir = dir_ / "elsewhere/Game";
  // This record is the evidence of an install, since the folder holds no executable.
  write_install_index(older_dir, InstallIndex{"b7", std::nullopt, {}});
  // The game's legacy object names no file, so the default name is used. The number given for
  // installed_channel costs only that value, and the others are still taken over.
  put(game_data() / "launcher-settings.json",
      R"({"install_dir": ")" + older_dir.string() +
          R"(", "channel": "beta", "installed_build": "b7", "installed_channel": 5})");
  App app = app_with({legacy_game("a")});
  reconcile_catalogue(app, p_);

  ASSERT_EQ(app.settings.games.count("a"), 1u);
  const GameSettings& entry = app.settings.games.at("a");
  EXPECT_EQ(entry.install_dir, older_dir);
  EXPECT_EQ(entry.channel, "beta");
  EXPECT_EQ(entry.installed_build, "b7");
  EXPECT_EQ(entry.installed_channel, std::nullopt);  // not a text
  // No last game was set here, so the one taken over fills the place. The next test checks that an
  // existing choice stays.
  EXPECT_EQ(app.settings.last_game, "a");
  EXPECT_EQ(load_settings(p_).games.count("a"), 1u);
}

TEST_F(AppTest, TakeOverByExecutableInTheDefaultFolder) {
  // "install_dir" that is no text, or is not a plain absolute folder, falls back to the default.
  for (const char* older : {R"({"install_dir": 3})", R"({"install_dir": "relative/dir"})",
                            R"({"install_dir": "/tmp/../etc"})", "not json"}) {
    // Each round starts without game data, so nothing from the previous one can count.
    fs::remove_all(dir_ / "gamedata");
    put(game_data() / "custom.json", older);
    // There is no install record here, so the executable alone shows that the game is installed.
    put(game_data() / "game-a/bin/run", "#!/bin/sh\n");
    App app = app_with({legacy_game("a", json::parse(R"({"settingsFile": "custom.json"})"))});
    app.settings.last_game = "other";
    reconcile_catalogue(app, p_);
    ASSERT_EQ(app.settings.games.count("a"), 1u) << older;
    EXPECT_EQ(app.settings.games.at("a").install_dir, game_data() / "game-a") << older;
    EXPECT_EQ(app.settings.games.at("a").channel, std::nullopt);
    EXPECT_EQ(app.settings.last_game, "other");
  }
}

TEST_F(AppTest, NothingToTakeOver) {
  // The executables exist for b, c and n, so these games are held back only by absent or null
  // legacy data, or by an entry that is already there.
  put(game_data() / "game-b/bin/run", "x");
  put(game_data() / "game-c/bin/run", "x");
  put(game_data() / "game-n/bin/run", "x");
  Game no_legacy = legacy_game("b");
  no_legacy.legacy.reset();
  Game null_legacy = legacy_game("n", json::Value());
  Game with_entry = legacy_game("c");
  Game empty_folder = legacy_game("d");  // no older file, default folder holds nothing
  Game unsafe_name = legacy_game("c2", json::parse(R"({"settingsFile": "../escape.json"})"));
  App app = app_with({no_legacy, null_legacy, with_entry, empty_folder});
  game_settings_entry(app.settings, "c").channel = "mine";
  reconcile_catalogue(app, p_);
  EXPECT_EQ(app.settings.games.size(), 1u);
  // The existing entry is not completed either, although game-c holds an executable.
  EXPECT_EQ(app.settings.games.at("c").install_dir, std::nullopt);
  EXPECT_FALSE(fs::exists(settings_file()));  // nothing taken over, nothing written

  App unsafe = app_with({unsafe_name});
  // From the "Older" folder, "../escape.json" leads to this file, and the folder it names has a
  // valid install record. Only the refusal of the file name can prevent the take-over.
  put(dir_ / "gamedata/escape.json", R"({"install_dir": ")" + (dir_ / "x").string() + "\"}");
  write_install_index(dir_ / "x", InstallIndex{"b1", std::nullopt, {}});
  reconcile_catalogue(unsafe, p_);
  EXPECT_TRUE(unsafe.settings.games.empty());
}

TEST_F(AppTest, RecoverInstallsFinishesInterruptedSwapsAndGoesPastBrokenOnes) {
  Game broken = legacy_game("x");
  Game pending = legacy_game("y");
  App app = app_with({broken, pending});
  game_settings_entry(app.settings, "x").install_dir = dir_ / "x";
  game_settings_entry(app.settings, "y").install_dir = dir_ / "y";
  // This journal does not parse, so recovering x fails. x comes before y in the catalogue, and y
  // is finished only if that failure does not end the loop.
  put(journal_path(dir_ / "x"), "{not json");
  put(staging_dir(dir_ / "y") / "file.txt", "new");
  Journal journal{"b2", {"file.txt"}, {}, InstallIndex{"b2", std::nullopt, {}}};
  // The swap is begun and not carried on, which leaves y in the middle for recover_installs to
  // finish.
  begin_swap(dir_ / "y", journal);

  AppState state(std::move(app));
  recover_installs(state, p_);
  EXPECT_EQ(read_file(dir_ / "y/file.txt"), "new");
  // The test writes no index for y, so "b2" can only come from the journal.
  EXPECT_EQ(read_install_index(dir_ / "y").build, "b2");
  EXPECT_TRUE(fs::exists(journal_path(dir_ / "x")));  // left for the player to uninstall
}

}  // namespace
}  // namespace kvr
