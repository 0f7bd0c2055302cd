/*
 * Moves an installed game to another parent folder and checks what is on disk, in the settings and
 * in the log afterwards. prepare_move only plans and throws its refusals, while move_game does the
 * whole move and returns a MoveOutcome or throws when the copy fails. The fixture lays out a small
 * game with a relative link and an install index, and records its folder in the settings, since
 * both calls start from that record.
 */
#include "core/ops/game_move.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/folders.hpp"
#include "core/local/settings.hpp"
#include "core/state/busy.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::tree;
using testing::write_bytes;
using Tree = std::map<std::string, std::string>;

class GameMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = product();
    p_.env_prefix = "KVRMOVE";
    ::setenv("KVRMOVE_DATA_DIR", (dir_ / "data").c_str(), 1);
    game_.id = "demo";
    game_.name = "Demo Game";
    game_settings_entry(state_.app.settings, "demo").install_dir = old_;
    write_bytes(old_ / "bin/run", "#!/bin/sh\n");
    write_bytes(old_ / "lib/libX.so.1", "library");
    fs::create_symlink("libX.so.1", old_ / "lib/libX.so");
    // The index lists the two regular files with their contents but not the link. It is what makes
    // a missing library noticeable in the last test.
    write_install_index(
        old_, testing::index_of("1.0", {{"bin/run", "#!/bin/sh\n"}, {"lib/libX.so.1", "library"}},
                                {"bin/run"}));
  }
  void TearDown() override { ::unsetenv("KVRMOVE_DATA_DIR"); }

  // Folds the three possible results into one string: "plan" for a plan, "nothing to do" for an
  // empty result, and the error's text for a refusal. It also checks that user_message passes a
  // refusal through unchanged.
  std::string refusal(const std::string& parent) {
    try {
      auto plan = prepare_move(state_.app, game_, parent, p_);
      return plan ? "plan" : "nothing to do";
    } catch (const Error& e) {
      EXPECT_EQ(user_message(e), e.text()) << "the sentence must reach the page as it stands";
      return e.text();
    }
  }

  TempDir dir_;
  fs::path old_ = dir_ / "games/Demo Game";
  Product p_;
  AppState state_{App{}};
  Game game_;
};

// The parent is the folder that is to hold "Demo Game", so dir_/games is where the game already
// lives, with or without a trailing slash. An existing target counts as in use even when it is
// empty, like taken/Demo Game here.
TEST_F(GameMoveTest, PlansAreRefusedWithSentencesThePageShows) {
  fs::create_directories(dir_ / "taken/Demo Game");
  const Tree before = tree(dir_.path());
  const struct {
    std::string parent;
    std::string answer;
  } cases[] = {
      {"", "Choose a folder."},
      {"relative/folder", "Choose a folder."},
      {old_.string(), "Choose a folder."},  // into itself: the removal would take the copy
      {(old_ / "lib").string(), "Choose a folder."},
      {(dir_ / "taken").string(),
       (dir_ / "taken/Demo Game").string() + " is already in use. Choose another folder."},
      {(dir_ / "games").string(), "nothing to do"},
      {(dir_ / "games/").string(), "nothing to do"},
      {(dir_ / "elsewhere").string(), "plan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.parent), c.answer) << c.parent;
  }
  EXPECT_EQ(tree(dir_.path()), before) << "planning changes nothing";

  // Comes after the other cases because they need the folder. The settings still name it, so
  // "installed" depends on what is on disk.
  fs::remove_all(old_);
  EXPECT_EQ(refusal((dir_ / "elsewhere").string()), "Demo Game isn't installed yet.");
}

TEST_F(GameMoveTest, TheNeedIsTheFolderAndAMarginInWholeGigabytes) {
  // The margin is 64 MiB: 10,000,000,000 + 67,108,864 = 10,067,108,864. Near the top of the range
  // the sum would wrap round to a tiny need, so it stops at UINT64_MAX instead.
  EXPECT_EQ(move_space_needed(10'000'000'000), 10'067'108'864u);
  EXPECT_EQ(move_space_needed(UINT64_MAX - 1), UINT64_MAX);
  // A sparse file larger than the disk's free room: refused with the figure, nothing copied.
  const uint64_t free = free_space(dir_.path());
  // The 10 GB on top keep the need above the free space even if some room is freed while the test
  // runs.
  const uint64_t size = free + 10'000'000'000;
  {
    const int fd = ::open((old_ / "huge.pak").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ::close(fd);
  }
  const uint64_t need = move_space_needed(folder_size(old_));
  // Whole gigabytes plus one, so the figure is never below the need: 10,067,108,864 bytes would be
  // shown as 11.
  EXPECT_EQ(refusal((dir_ / "elsewhere").string()),
            fmt::format("not enough free space on {} (need about {} GB)",
                        (dir_ / "elsewhere").string(), need / 1'000'000'000 + 1));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(GameMoveTest, AMoveKeepsLinksByteExactAndRemovesTheOldFolder) {
  const Tree before = tree(old_, /*with_launcher=*/true);
  // The link is compared by its target text. Because that is relative, it points to the library in
  // the new folder too; following it or making it absolute would change this entry.
  EXPECT_EQ(before.at("lib/libX.so"), "->libX.so.1");
  const MoveOutcome outcome = move_game(state_, game_, (dir_ / "new").string(), p_);
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_FALSE(outcome.leftover);
  EXPECT_EQ(tree(dir_ / "new/Demo Game", /*with_launcher=*/true), before);
  // symlink_status doesn't follow links, so even a dangling link left at the old path would be
  // found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_)));
  EXPECT_EQ(load_settings(p_).games.at("demo").install_dir, dir_ / "new/Demo Game");
  EXPECT_NE(read_file(log_path(p_))
                .find(fmt::format("move_game demo -> {} leftover=false\n",
                                  (dir_ / "new/Demo Game").string())),
            std::string::npos);
  EXPECT_TRUE(state_.moving.get().empty()) << "the busy mark is gone";

  // Back where it was, into the parent it lives in now: nothing to do, nothing logged.
  const std::string log = read_file(log_path(p_));
  EXPECT_FALSE(move_game(state_, game_, (dir_ / "new").string(), p_).leftover);
  EXPECT_EQ(read_file(log_path(p_)), log);
}

TEST_F(GameMoveTest, AnOldFolderHoldingTheLaunchersFilesIsLeftAndSaysSo) {
  ::setenv("KVRMOVE_DATA_DIR", (old_ / "launcher-data").c_str(), 1);
  // The launcher's own data now lies inside the game folder, so removing the old folder whole
  // would delete the settings along with it.
  write_bytes(old_ / "launcher-data/launcher-settings.json", "{}");
  const MoveOutcome outcome = move_game(state_, game_, (dir_ / "new").string(), p_);
  // A leftover is not a failure: the copy is complete and the settings already point to it.
  EXPECT_TRUE(outcome.leftover);
  EXPECT_TRUE(fs::exists(old_ / "launcher-data"));
  EXPECT_TRUE(fs::exists(dir_ / "new/Demo Game/bin/run"));
  EXPECT_EQ(load_settings(p_).games.at("demo").install_dir, dir_ / "new/Demo Game");
  EXPECT_NE(read_file(log_path(p_)).find("leftover=true\n"), std::string::npos);
}

TEST_F(GameMoveTest, ABusyGameIsNotMovedAndAFailedCopyChangesNothing) {
  state_.installing.set("demo");
  // Being busy is reported in the outcome, whereas the failed copy below throws, so callers have
  // to handle both.
  EXPECT_EQ(move_game(state_, game_, (dir_ / "new").string(), p_).refusal,
            "Wait for the install to finish, or stop it first.");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  state_.installing.set(std::nullopt);

  // A listed file gone from the folder: the copy does not match and goes.
  fs::remove(old_ / "lib/libX.so.1");
  const Tree before = tree(dir_.path(), /*with_launcher=*/true);
  EXPECT_THROW(move_game(state_, game_, (dir_ / "new").string(), p_), Error);
  EXPECT_FALSE(fs::exists(dir_ / "new/Demo Game"));
  // The new folder is recorded only after a good copy, so the game still runs from the old one.
  EXPECT_EQ(state_.app.settings.games.at("demo").install_dir, old_);
  EXPECT_TRUE(state_.moving.get().empty());
  // The busy mark has to go on the throwing path as well, or the game would stay blocked after one
  // failed move.
  EXPECT_EQ(ensure_not_busy(state_, game_), std::nullopt);
}

}  // namespace
}  // namespace kvr
