/*
 * Copies a small game folder with copy_tree and copy_install_checked, then compares the two sides
 * as maps from path to contents. CopyFixture builds the source and a matching manifest afresh for
 * each test, while the target does not exist until a test copies into it. copy_tree is tried alone
 * for what it carries over and how it words its errors; copy_install_checked is tried for the
 * manifest check, the run bits, the removal of a failed copy and the targets it refuses. Where a
 * checked copy fails, a snapshot taken beforehand proves the source unchanged.
 */
#include "core/install/copy_checked.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "core/base/error.hpp"
#include "core/install/manifest.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits and keeps the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct CopyFixture : ::testing::Test {
  TempDir dir;
  testing::ScopedDataDir data{dir / "data"};
  fs::path source = dir / "game";
  fs::path target = dir / "moved/game";
  Manifest manifest;

  void SetUp() override {
    write_bytes(source / "bin/run", "#!/bin/sh\n");
    // Not runnable on disk although the manifest marks it exec, so a 0755 in the copy can only
    // come from the manifest.
    fs::permissions(source / "bin/run", fs::perms(0644));
    write_bytes(source / "data/levels/one.pak", random_bytes(70'000, 1));
    write_bytes(source / "readme.txt", "hello");
    fs::permissions(source / "readme.txt", fs::perms(0600));
    write_bytes(source / ".launcher/install.json", "{}");
    manifest.build = "b1";
    // The sizes must equal the bytes written above: "#!/bin/sh\n" is 10 and "hello" is 5. The
    // .launcher file is left out of the manifest, yet it is copied as well.
    for (const auto& [path, size, exec] : {std::tuple{"bin/run", 10, true},
                                           {"data/levels/one.pak", 70'000, false},
                                           {"readme.txt", 5, false}}) {
      manifest.files.push_back({path, uint64_t(size), "", {}, {}, exec});
    }
  }

  // Every file and folder below `root`, with its contents, as one comparable map.
  static std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
      const auto rel = fs::relative(it->path(), root).string();
      // The link test comes first because is_regular_file follows links and would record a linked
      // file as a plain one. Modes are not part of the map, so tests check them with mode_of.
      out[rel] = it->is_symlink()        ? "link:" + fs::read_symlink(it->path()).string()
                 : it->is_regular_file() ? read_bytes(it->path())
                                         : "folder";
    }
    return out;
  }
};

TEST_F(CopyFixture, CopyTreeCopiesFilesAndFoldersWithTheirBitsAndSkipsTheRest) {
  fs::create_symlink("readme.txt", source / "link");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);
  fs::create_directories(source / "empty");
  copy_tree(source, target);

  EXPECT_EQ(read_bytes(target / "data/levels/one.pak"), read_bytes(source / "data/levels/one.pak"));
  EXPECT_EQ(read_bytes(target / ".launcher/install.json"), "{}");
  EXPECT_EQ(mode_of(target / "readme.txt"), 0600u);
  EXPECT_EQ(mode_of(target / "bin/run"), 0644u);
  EXPECT_TRUE(fs::is_directory(target / "empty"));
  // symlink_status looks at the entry itself, so even a copied link that points nowhere would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "pipe")));
}

TEST_F(CopyFixture, CopyTreeNamesWhatFailed) {
  try {
    copy_tree(dir / "missing", target);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "read " + (dir / "missing").string());
    EXPECT_TRUE(e.is<SystemError>());
  }
  // A regular file stands where a parent folder is needed, so the target can't be created.
  write_bytes(dir / "file", "x");
  try {
    copy_tree(source, dir / "file/below");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "create " + (dir / "file/below").string());
  }
}

TEST_F(CopyFixture, ACheckedCopyMatchesAndIsRunnable) {
  const auto before = snapshot(source);
  copy_install_checked("Game", source, target, &manifest);
  EXPECT_EQ(snapshot(target), before);
  EXPECT_EQ(mode_of(target / "bin/run"), 0755u);
  EXPECT_EQ(mode_of(source / "bin/run"), 0644u) << "the source is never changed";
  EXPECT_EQ(snapshot(source), before);
}

TEST_F(CopyFixture, WithoutAManifestTheCopyIsNotChecked) {
  manifest.files.push_back({"not/there", 1, "", {}, {}, false});
  copy_install_checked("Game", source, target, nullptr);
  EXPECT_EQ(snapshot(target), snapshot(source));
}

TEST_F(CopyFixture, ALinkedFileDoesNotCopySoTheCheckFailsAndTheCopyGoes) {
  // copy_tree skips links, so readme.txt never reaches the target while the manifest still lists
  // it.
  fs::rename(source / "readme.txt", dir / "readme.txt");
  fs::create_symlink(dir / "readme.txt", source / "readme.txt");
  const auto before = snapshot(source);
  try {
    copy_install_checked("Game", source, target, &manifest);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "The copy of Game didn't match. The original folder was left as it was.");
    EXPECT_EQ(user_message(e), e.text());
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(snapshot(source), before);
}

TEST_F(CopyFixture, AFailureHalfwayRemovesThePartialCopy) {
  // A file size limit makes the write of the large file fail after the small ones arrived.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the copy can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // 16 KiB is 16384 bytes: enough for the small files, too little for the 70000 of one.pak. Only
  // the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto before = snapshot(source);
  try {
    copy_install_checked("Game", source, target, &manifest);
    // Not FAIL(), which would return at once and leave the limit and the signal handler changed
    // for the whole process.
    ADD_FAILURE() << "the copy should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "copy " + (target / "data/levels/one.pak").string());
    EXPECT_TRUE(e.is<SystemError>());
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(snapshot(source), before);
}

TEST_F(CopyFixture, RefusesTargetsThatCouldLoseDataAndDeletesNothing) {
  write_bytes(dir / "busy/keep.txt", "mine");
  write_bytes(dir / "a-file", "mine too");
  fs::create_directories(dir / "empty");
  // Each target either holds something already or overlaps the source. In the other spelling,
  // "moved" does not exist, so the path matches the source only once ".." is worked out by name.
  const struct {
    const char* name;
    fs::path target;
  } refused[] = {
      {"a folder that holds files", dir / "busy"},
      {"a file", dir / "a-file"},
      {"inside the source", source / "data/moved"},
      {"the source itself", source},
      {"the source by another spelling", dir / "moved/../game/"},
      {"a folder that holds the source", dir.path()},
  };
  // Taken over the whole temporary folder, so it covers the source, every refused target and any
  // stray folder made before the refusal.
  const auto before = snapshot(dir.path());
  for (const auto& c : refused) {
    try {
      copy_install_checked("Game", source, c.target, &manifest);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_NE(user_message(e).find("Choose a folder"), std::string::npos) << c.name;
    }
    EXPECT_EQ(snapshot(dir.path()), before) << c.name;
  }
  copy_install_checked("Game", source, dir / "empty", &manifest);
  EXPECT_TRUE(fs::exists(dir / "empty/readme.txt")) << "an empty folder is a fine target";
}

}  // namespace
}  // namespace kvr
