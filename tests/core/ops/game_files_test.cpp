/*
 * Runs rollback_game and uninstall_game on a game whose update from 1.0 to 2.0 has just been
 * swapped in, then reads the saved settings back to see which fields each call changes. The
 * settings entry and the game folder have to tell the same story, so SetUp prepares both.
 */
#include "core/ops/game_files.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/settings.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree;
using testing::Update;

class GameFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = product();
    p_.env_prefix = "KVRFILES";
    ::setenv("KVRFILES_DATA_DIR", (dir_ / "data").c_str(), 1);
    game_.id = "demo";
    game_.name = "Demo";
    GameSettings& entry = game_settings_entry(app_.settings, "demo");
    entry.install_dir = folder_;
    entry.channel = "beta";
    entry.installed_build = "2.0";
    entry.installed_channel = "beta";
    entry.installed_notes = "Second.";
    entry.auto_update = true;
    // The update from 1.0 to 2.0 swapped in, as an install run leaves it.
    testing::swapped_in(folder_, update_);
  }
  void TearDown() override { ::unsetenv("KVRFILES_DATA_DIR"); }

  TempDir dir_;
  // Initialised from dir_, so it must stay below it.
  fs::path folder_ = dir_ / "games/Demo";
  Product p_;
  App app_;
  Game game_;
  Update update_;
};

TEST_F(GameFilesTest, RollbackRecordsTheEarlierBuildAndHoldsUpdates) {
  // Going back turns automatic updates off and sets the hold, or the next update would bring 2.0
  // straight back. Channel and notes stay as they were.
  rollback_game(app_, game_, p_);
  const GameSettings saved = load_settings(p_).games.at("demo");
  EXPECT_EQ(saved.installed_build, "1.0");
  EXPECT_EQ(saved.auto_update, false);
  EXPECT_TRUE(saved.update_held);
  EXPECT_EQ(saved.installed_channel, "beta");
  EXPECT_EQ(saved.installed_notes, "Second.");

  // Nothing kept any more: the general sentence, the settings as they were.
  const Settings before = app_.settings;
  // The first rollback used up the one kept build, so this one has to throw without touching the
  // settings in memory.
  try {
    rollback_game(app_, game_, p_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "there is no earlier build to go back to");
    // The exact reason stays in text(); the user gets the same sentence as for any other plain
    // message error.
    EXPECT_EQ(user_message(e), user_message(message_error("anything")));
  }
  EXPECT_EQ(json::write_compact(app_.settings), json::write_compact(before));
}

TEST_F(GameFilesTest, UninstallForgetsTheBuildButKeepsTheFolderAndChoices) {
  testing::write_bytes(folder_ / "saves/slot1", "mine");
  uninstall_game(app_, game_, p_);
  // Only the build's own files go. The saved game isn't part of the build, so it stays along with
  // its folder, which tree() shows as "/".
  EXPECT_EQ(tree(folder_),
            (std::map<std::string, std::string>{{"saves", "/"}, {"saves/slot1", "mine"}}));
  const GameSettings saved = load_settings(p_).games.at("demo");
  EXPECT_EQ(saved.installed_build, std::nullopt);
  EXPECT_EQ(saved.installed_channel, std::nullopt);
  EXPECT_EQ(saved.installed_notes, std::nullopt);
  EXPECT_EQ(saved.install_dir, folder_);
  EXPECT_EQ(saved.channel, "beta");
  EXPECT_EQ(saved.auto_update, true);
}

}  // namespace
}  // namespace kvr
