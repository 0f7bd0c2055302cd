#include "core/install/chunk_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

using testing::TempDir;
using testing::write_bytes;

const std::string kHash(64, 'a');

TEST(ChunkStore, ChunkNamesAreValidUtf8OfSixtyFourBytes) {
  struct Case {
    std::string name;
    bool chunk;
  };
  const Case cases[] = {
      {"3f9a" + std::string(60, '0'), true},
      {std::string(64, 'z'), true},  // not hexadecimal, still a name of the store
      {std::string(32, '\xc3') + std::string(32, '\xa9'), false},
      {std::string(62, 'a') + "\xc3\xa9", true},  // two bytes of one character
      {std::string(63, 'a') + "\xff", false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {kHash + ".part", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_chunk_name(c.name), c.chunk) << c.name;
}

TEST(ChunkStore, ListingKeepsChunkNamesOnlyAndFailsOnAMissingStore) {
  TempDir dir;
  const fs::path store = chunk_store_dir(dir.path());
  EXPECT_EQ(store, dir.path() / ".launcher" / "chunks");
  try {
    list_chunk_store(store);
    FAIL() << "listed a missing store";
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<SystemError>());
    EXPECT_EQ(e.find<SystemError>()->kind, SystemError::Kind::NotFound);
  }
  const std::string other(64, 'b');
  write_bytes(store / kHash, "x");
  write_bytes(store / (other + ".part"), "x");
  write_bytes(store / "short", "x");
  fs::create_directories(store / other);  // a folder with a chunk's name still counts
  auto names = list_chunk_store(store);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kHash, other}));
}

TEST(ChunkStore, FolderSizeCountsFilesBelowAndNeverFails) {
  TempDir dir;
  EXPECT_EQ(folder_size(dir / "missing"), 0u);
  write_bytes(dir / "file", std::string(10, 'x'));
  EXPECT_EQ(folder_size(dir / "file"), 0u);

  const fs::path top = dir / "top";
  write_bytes(top / "a", std::string(1, 'x'));
  write_bytes(top / "sub" / "b", std::string(20, 'x'));
  write_bytes(top / "sub" / "deeper" / "c", std::string(300, 'x'));
  fs::create_symlink(dir / "file", top / "link-to-file");    // counts the file's 10
  fs::create_symlink(dir / "missing", top / "broken-link");  // counts 0
  EXPECT_EQ(folder_size(top), 331u);
  EXPECT_EQ(folder_size(top / "sub"), 320u);
}

TEST(ChunkStore, FolderSizeEndsOnLinkLoopsAndCountsEachFolderOnce) {
  TempDir dir;
  const fs::path top = dir / "top";
  write_bytes(top / "sub" / "b", std::string(20, 'x'));
  fs::create_directory_symlink(top, top / "sub" / "up");           // back to the top
  fs::create_directory_symlink(top / "sub", top / "same-as-sub");  // a second road to sub
  fs::create_directory_symlink(".", top / "sub" / "self");
  EXPECT_EQ(folder_size(top), 20u);
}

TEST(ChunkStore, FolderSizeSaturates) {
  TempDir dir;
  // A sparse file of the largest length the system allows; tmpfs takes 2^63-1.
  const fs::path big = fs::path("/dev/shm") / ("kvr-big-" + std::to_string(::getpid()));
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  const bool sized = ::ftruncate(fd, std::numeric_limits<off_t>::max()) == 0;
  ::close(fd);
  if (!sized) {
    fs::remove(big);
    GTEST_SKIP() << "no file system for a file of 2^63-1 bytes";
  }
  for (int i = 0; i < 3; ++i) fs::create_symlink(big, dir / ("big" + std::to_string(i)));
  EXPECT_EQ(folder_size(dir.path()), std::numeric_limits<uint64_t>::max());
  fs::remove(big);
}

TEST(ChunkStore, StoreBytesAndClearing) {
  TempDir dir;
  EXPECT_EQ(chunk_store_bytes(dir.path()), 0u);
  EXPECT_EQ(clear_chunk_store(dir.path()), 0u);

  const fs::path store = chunk_store_dir(dir.path());
  write_bytes(store / std::string(64, '1'), std::string(10, 'x'));
  write_bytes(store / std::string(64, '2'), std::string(20, 'x'));
  write_bytes(store / std::string(64, '3'), std::string(30, 'x'));
  // A link inside the store is removed, never followed.
  write_bytes(dir / "keep" / "game-file", std::string(5, 'x'));
  fs::create_directory_symlink(dir / "keep", store / "link");
  EXPECT_EQ(chunk_store_bytes(dir.path()), 65u);
  EXPECT_EQ(clear_chunk_store(dir.path()), 65u);
  EXPECT_FALSE(fs::exists(store));
  EXPECT_TRUE(fs::exists(dir / "keep" / "game-file"));
  EXPECT_TRUE(fs::exists(dir / ".launcher"));
}

TEST(ChunkStore, ClearingReportsTheRemovalError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  TempDir dir;
  const fs::path store = chunk_store_dir(dir.path());
  write_bytes(store / kHash, std::string(10, 'x'));
  fs::permissions(store.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  try {
    clear_chunk_store(dir.path());
    ADD_FAILURE() << "cleared a store it may not remove";
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<SystemError>());
    EXPECT_EQ(e.find<SystemError>()->kind, SystemError::Kind::PermissionDenied);
    EXPECT_TRUE(e.contexts().empty());
  }
  fs::permissions(store.parent_path(), fs::perms::owner_all);
}

}  // namespace
}  // namespace kvr
