#include "core/install/rollback.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/base/error.hpp"
#include "core/install/install_folder.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

using testing::files_of;
using testing::index_of;
using testing::put_files;
using testing::read_bytes;
using testing::TempDir;
using testing::tree;
using testing::Update;
using testing::write_bytes;
using Tree = std::map<std::string, std::string>;

std::string rollback_outcome(const fs::path& dir) {
  try {
    rollback_files(dir);
    return "ok";
  } catch (const Error& e) {
    return e.text();
  }
}

TEST(Rollback, PutsBackWhatTheUpdateReplacedAndRemovedWithItsRecord) {
  TempDir dir;
  Update u;
  testing::swapped_in(dir.path(), u);
  fs::remove_all(dir / "deep");  // a parent folder deleted by hand comes back

  ASSERT_EQ(rollback_outcome(dir.path()), "ok");
  Tree expected = u.old_files;
  expected["c.dat"] = "new c";  // added by the newer build: stays
  EXPECT_EQ(files_of(tree(dir.path())), expected);
  EXPECT_FALSE(fs::exists(previous_dir(dir.path())));
  EXPECT_EQ(read_install_index(dir.path()), u.old_index);
  EXPECT_FALSE(fs::exists(previous_index_path(dir.path())));
  EXPECT_EQ(rollback_outcome(dir.path()), "there is no earlier build to go back to");

  // The restored record names the old build, so uninstall still removes the game.
  uninstall_files(dir.path());
  EXPECT_EQ(tree(dir.path()), (Tree{{"c.dat", "new c"}}));
}

TEST(Rollback, RefusesToDeleteWhatTheNewerBuildsRecordDoesNotList) {
  // A player's file where the rollback would have to delete it: inside a folder that stands
  // where the earlier build had a file, and at the place of a file the newer build removed.
  for (const std::string player_file : {"data/save.dat", "b.txt"}) {
    SCOPED_TRACE(player_file);
    TempDir dir;
    Update u;
    testing::swapped_in(dir.path(), u);
    write_bytes(dir / player_file, "mine");
    const Tree before = tree(dir.path(), /*with_launcher=*/true);

    EXPECT_EQ(rollback_outcome(dir.path()),
              (dir / player_file).string() +
                  " is already in use by files that aren't part of the game. Move them out of "
                  "the way, then try again; nothing was changed.");
    EXPECT_EQ(tree(dir.path(), /*with_launcher=*/true), before);
    EXPECT_EQ(read_install_index(dir.path()), u.new_index);
    // The sentence reaches the player as it stands.
    EXPECT_NE(user_message(message_error(rollback_outcome(dir.path()))).find(player_file),
              std::string::npos);
  }
}

TEST(Rollback, StoppedPartWayLeavesNoRecordAndASecondRollbackFinishes) {
  TempDir dir;
  Update u;
  testing::swapped_in(dir.path(), u);
  int moves = 0;
  EXPECT_THROW(rollback_files(dir.path(),
                              [&] {
                                if (++moves == 2) throw message_error("killed");
                              }),
               Error);
  // Mixed files under no record: the next check offers a repair instead of trusting them.
  EXPECT_EQ(read_install_index(dir.path()).build, std::nullopt);
  EXPECT_TRUE(fs::exists(previous_dir(dir.path())));

  ASSERT_EQ(rollback_outcome(dir.path()), "ok");
  Tree expected = u.old_files;
  expected["c.dat"] = "new c";
  EXPECT_EQ(files_of(tree(dir.path())), expected);
  EXPECT_EQ(read_install_index(dir.path()), u.old_index);
  EXPECT_EQ(tree(launcher_dir(dir.path())),
            (Tree{{"install.json", read_bytes(install_index_path(dir.path()))}}));
}

TEST(Rollback, WithoutAKeptRecordDeletesTheRecord) {
  TempDir dir;
  write_install_index(dir.path(), index_of("2", {{"a", "new"}}));
  put_files(dir.path(), {{"a", "new"}, {"b", "untouched"}});
  EXPECT_EQ(rollback_outcome(dir.path()), "there is no earlier build to go back to");
  EXPECT_EQ(read_install_index(dir.path()).build, "2");

  fs::create_directories(previous_dir(dir.path()));  // kept, but empty
  EXPECT_EQ(rollback_outcome(dir.path()), "ok");
  EXPECT_FALSE(fs::exists(previous_dir(dir.path())));
  EXPECT_FALSE(fs::exists(install_index_path(dir.path())));
  EXPECT_EQ(tree(dir.path()), (Tree{{"a", "new"}, {"b", "untouched"}}));

  write_bytes(previous_dir(dir.path()), "a file, not a build");
  EXPECT_EQ(rollback_outcome(dir.path()), "there is no earlier build to go back to");
}

TEST(Rollback, NeverMovesThingsInFromOutsideTheFolder) {
  TempDir dir;
  fs::path install = dir / "game";
  fs::path outside = dir / "outside";
  put_files(outside, {{"theirs", "x"}});
  // "previous" itself a link: no earlier build.
  fs::create_directories(install / ".launcher");
  fs::create_directory_symlink(outside, previous_dir(install));
  EXPECT_EQ(rollback_outcome(install), "there is no earlier build to go back to");
  fs::remove(previous_dir(install));

  // A link kept in "previous" goes back as a link; its target is not walked.
  fs::create_directories(previous_dir(install));
  fs::create_directory_symlink(outside, previous_dir(install) / "saves");
  EXPECT_EQ(rollback_outcome(install), "ok");
  EXPECT_EQ(tree(install), (Tree{{"saves", "->" + outside.string()}}));
  EXPECT_EQ(tree(outside), (Tree{{"theirs", "x"}}));

  // A link on the way in the install folder is not followed.
  write_bytes(previous_dir(install) / "saves/slot", "old");
  EXPECT_EQ(rollback_outcome(install),
            "refused to follow the symbolic link " + (install / "saves").string());
  EXPECT_EQ(tree(outside), (Tree{{"theirs", "x"}}));
}

TEST(Uninstall, DeletesRecordedFilesAndEmptiedFoldersOnly) {
  TempDir dir;
  fs::path install = dir / "game";
  fs::path outside = dir / "outside";
  fs::create_directories(outside / "empty");
  put_files(outside, {{"listed", "theirs"}});
  put_files(
      install,
      {{"bin/run", "1"}, {"lib/a/x.so", "2"}, {"mods/own.txt", "user's"}, {"mods/pack", "3"}});
  fs::create_directory_symlink(outside, install / "link");
  fs::create_directory_symlink(outside / "empty", install / "emptylink");
  write_install_index(install, index_of("1", {{"bin/run", "1"},
                                              {"lib/a/x.so", "2"},
                                              {"mods/pack", "3"},
                                              {"already/gone", "4"},
                                              {"link/listed", "5"}}));
  write_bytes(staging_dir(install) / "x", "staged");
  uninstall_files(install);
  EXPECT_EQ(tree(install, true), (Tree{{"mods", "/"},
                                       {"mods/own.txt", "user's"},
                                       {"link", "->" + outside.string()},
                                       {"emptylink", "->" + (outside / "empty").string()}}));
  EXPECT_EQ(tree(outside), (Tree{{"empty", "/"}, {"listed", "theirs"}}));

  // Nothing left: the install folder goes too.
  fs::remove_all(install / "mods");
  fs::remove(install / "link");
  fs::remove(install / "emptylink");
  uninstall_files(install);
  EXPECT_FALSE(fs::exists(install));
}

TEST(Uninstall, WithoutARecordRemovesOnlyTheLauncherFolderAndEmptyFolders) {
  TempDir dir;
  put_files(dir.path(), {{"bin/run", "1"}});
  fs::create_directories(dir / "a/b/c");
  write_bytes(install_index_path(dir.path()), "damaged");
  write_bytes(journal_path(dir.path()), "{}");
  uninstall_files(dir.path());
  EXPECT_EQ(tree(dir.path(), true), (Tree{{"bin", "/"}, {"bin/run", "1"}}));
}

}  // namespace
}  // namespace kvr
