#include "core/install/chunk_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"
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

// Parts go straight into staged files, so a stopped run's staging is left-over download too;
// staging that a swap journal names is mid-swap and is neither counted nor cleared.
TEST(ChunkStore, LeftOverStagingCountsAndClearsUnlessASwapJournalClaimsIt) {
  TempDir dir;
  write_bytes(chunk_store_dir(dir.path()) / std::string(64, '1'), std::string(10, 'x'));
  write_bytes(staging_dir(dir.path()) / "bin" / "game", std::string(100, 'x'));
  write_bytes(dir / "bin" / "game", std::string(7, 'x'));  // the installed file stays
  EXPECT_EQ(chunk_store_bytes(dir.path()), 110u);
  EXPECT_EQ(clear_chunk_store(dir.path()), 110u);
  EXPECT_FALSE(fs::exists(staging_dir(dir.path())));
  EXPECT_TRUE(fs::exists(dir / "bin" / "game"));

  write_bytes(staging_dir(dir.path()) / "bin" / "game", std::string(100, 'x'));
  write_bytes(journal_path(dir.path()), "{}");
  EXPECT_EQ(chunk_store_bytes(dir.path()), 0u);
  EXPECT_EQ(clear_chunk_store(dir.path()), 0u);
  EXPECT_TRUE(fs::exists(staging_dir(dir.path()) / "bin" / "game"));
}

// A file that is one chunk is linked from the store into staging: one file under two names,
// whose bytes the disk holds once.
TEST(ChunkStore, AChunkLinkedIntoStagingCountsOnce) {
  TempDir dir;
  const fs::path chunk = chunk_store_dir(dir.path()) / std::string(64, '1');
  write_bytes(chunk, std::string(1000, 'x'));
  fs::create_directories(staging_dir(dir.path()) / "data");
  fs::create_hard_link(chunk, staging_dir(dir.path()) / "data" / "small.cfg");
  write_bytes(staging_dir(dir.path()) / "big.pak", std::string(300, 'y'));
  EXPECT_EQ(chunk_store_bytes(dir.path()), 1300u);
  EXPECT_EQ(clear_chunk_store(dir.path()), 1300u);
  EXPECT_FALSE(fs::exists(staging_dir(dir.path())));
  EXPECT_FALSE(fs::exists(chunk_store_dir(dir.path())));

  // Two names of one file in the staging alone count once too; folder_size, the size a copy
  // takes, counts each name.
  write_bytes(staging_dir(dir.path()) / "a", std::string(50, 'z'));
  fs::create_hard_link(staging_dir(dir.path()) / "a", staging_dir(dir.path()) / "b");
  EXPECT_EQ(chunk_store_bytes(dir.path()), 50u);
  EXPECT_EQ(folder_size(staging_dir(dir.path())), 100u);
}

// What the store's folder holds is removed whatever it is; a link in place of the store itself
// is removed without touching what it points at.
TEST(ChunkStore, ClearingRemovesFoldersInsideAndNeverFollowsALinkInPlaceOfTheStore) {
  TempDir dir;
  const fs::path store = chunk_store_dir(dir.path());
  write_bytes(store / "sub" / std::string(64, '4'), std::string(4, 'x'));
  write_bytes(store / std::string(64, '5'), std::string(5, 'x'));
  EXPECT_EQ(clear_chunk_store(dir.path()), 9u);
  EXPECT_FALSE(fs::exists(store));

  write_bytes(dir / "elsewhere" / std::string(64, '6'), std::string(6, 'x'));
  fs::create_directory_symlink(dir / "elsewhere", store);
  std::error_code ec;
  remove_chunk_store(dir.path(), ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists(fs::symlink_status(store)));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / std::string(64, '6')));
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

// A hash of 64 characters made from a short tag, so the tables stay readable.
std::string h(std::string_view tag) { return std::string(tag) + std::string(64 - tag.size(), '0'); }

ManifestFile file(std::string path, std::string sha, std::vector<ChunkPair> chunks,
                  std::vector<Patch> patches = {}) {
  ManifestFile f;
  f.path = std::move(path);
  f.sha256 = std::move(sha);
  for (const ChunkPair& c : chunks) f.size += c.size;
  f.chunks = std::move(chunks);
  f.patches = std::move(patches);
  return f;
}

Manifest manifest_of(std::string build, std::vector<ManifestFile> files) {
  Manifest m;
  m.build = std::move(build);
  m.files = std::move(files);
  return m;
}

// The record of an installed build; only its build and manifest matter here.
InstallIndex installed(const Manifest& m, bool with_build = true) {
  InstallIndex index;
  if (with_build) index.build = m.build;
  index.manifest = m;
  return index;
}

TEST(BytesToDownload, DistinctChunksCountOnceWithNothingAtHand) {
  const Manifest m =
      manifest_of("b2", {file("a", h("fa"), {{h("c1"), 10}, {h("c2"), 20}, {h("c1"), 10}}),
                         file("b", h("fb"), {{h("c2"), 20}, {h("c3"), 30}})});
  EXPECT_EQ(bytes_to_download(InstallIndex{}, m), 60u);
}

TEST(BytesToDownload, InstalledFilesAndChunksAndTheStoreAreAtHand) {
  TempDir dir;
  const Manifest old = manifest_of(
      "b1", {file("same", h("fs"), {{h("c9"), 900}}), file("old", h("fo"), {{h("c1"), 10}})});
  // "same" is unchanged and adds nothing even though the folder no longer holds it; c1 is in
  // the installed build; c2 is in the store; c3's left-over ".part" file does not count.
  const Manifest m =
      manifest_of("b2", {file("same", h("fs"), {{h("c9"), 900}}),
                         file("new", h("fn"), {{h("c1"), 10}, {h("c2"), 20}, {h("c3"), 30}})});
  write_bytes(chunk_store_dir(dir.path()) / h("c2"), "x");
  write_bytes(chunk_store_dir(dir.path()) / (h("c3") + ".part"), "x");
  EXPECT_EQ(bytes_to_download(installed(old), m, dir.path()), 30u);
  EXPECT_EQ(bytes_to_download(installed(old), m), 50u);  // no folder: the store is not looked at
  EXPECT_EQ(bytes_to_download(installed(old), m, dir / "missing"), 50u);
  // A changed file at the same path still counts its chunks.
  const Manifest changed = manifest_of("b2", {file("same", h("fx"), {{h("c8"), 800}})});
  EXPECT_EQ(bytes_to_download(installed(old), changed), 800u);
}

// A stopped run leaves its parts in the staged copies of the files it was making. Each chunk
// there counts as held once its bytes at its place prove it, for every file that uses it, as
// the next run takes it; a damaged chunk, or a copy behind a link, still counts.
TEST(BytesToDownload, ChunksProvenInStagedCopiesAreHeld) {
  TempDir dir;
  auto c = [](const std::string& bytes) { return ChunkPair{sha256_hex(bytes), bytes.size()}; };
  const std::string a = "aaaa", b = "bbbbbb", cc = "cc", d = "ddd", e = "eeeee";
  const Manifest m =
      manifest_of("b1", {file("f", h("ff"), {c(a), c(b), c(cc)}),
                         file("sub/g", h("fg"), {c(cc), c(d)}), file("h", h("fh"), {c(e)})});
  EXPECT_EQ(bytes_to_download(InstallIndex{}, m, dir.path()), 20u);
  write_bytes(staging_dir(dir.path()) / "f", a + "xxxxxx" + cc);  // b damaged
  write_bytes(dir / "elsewhere", e);
  fs::create_symlink(dir / "elsewhere", staging_dir(dir.path()) / "h");
  EXPECT_EQ(bytes_to_download(InstallIndex{}, m, dir.path()), 6u + 3u + 5u);
  EXPECT_EQ(bytes_to_download(InstallIndex{}, m), 20u) << "no folder: staging is not looked at";

  // Staging that is itself a link is no copy of ours.
  TempDir other;
  fs::create_directories(launcher_dir(other.path()));
  fs::create_directory_symlink(staging_dir(dir.path()), staging_dir(other.path()));
  EXPECT_EQ(bytes_to_download(InstallIndex{}, m, other.path()), 20u);
}

TEST(BytesToDownload, ThePatchFromTheInstalledBuildCountsWhenCheaper) {
  const Manifest old = manifest_of("b1", {});
  const std::vector<ChunkPair> chunks = {{h("c1"), 400}, {h("c2"), 600}};  // 1000 missing
  auto patch = [](std::string from, uint64_t size) {
    return Patch{.from = std::move(from), .key = "k", .size = size, .sha256 = h("p")};
  };
  struct Case {
    std::vector<Patch> patches;
    bool installed_build;
    uint64_t expected;
  };
  const Case cases[] = {
      {{patch("b1", 999)}, true, 999},
      {{patch("b1", 1000)}, true, 1000},  // not smaller: the chunks count
      {{patch("b0", 1)}, true, 1000},     // from another build
      {{patch("b1", 700), patch("b1", 600)}, true, 700},
      {{patch("b0", 1), patch("b1", 5)}, true, 5},
      {{patch("b1", 1)}, false, 1000},  // no installed build: never a patch
  };
  for (const Case& c : cases) {
    const Manifest m = manifest_of("b2", {file("f", h("ff"), chunks, c.patches)});
    EXPECT_EQ(bytes_to_download(installed(old, c.installed_build), m), c.expected)
        << c.patches.size();
  }
  // A patched file's chunks are not marked counted: a later file that shares them counts them.
  const Manifest m = manifest_of(
      "b2", {file("f", h("ff"), chunks, {patch("b1", 50)}), file("g", h("fg"), {{h("c1"), 400}})});
  EXPECT_EQ(bytes_to_download(installed(old), m), 450u);
}

TEST(BytesToDownload, Saturates) {
  const uint64_t big = std::numeric_limits<uint64_t>::max() / 2 + 1;
  const Manifest m = manifest_of(
      "b2", {file("a", h("fa"), {{h("c1"), big}}), file("b", h("fb"), {{h("c2"), big}})});
  EXPECT_EQ(bytes_to_download(InstallIndex{}, m), std::numeric_limits<uint64_t>::max());
}

TEST(ChangedBytes, NewAndChangedFilesByPathAndHash) {
  ManifestFile exec_only = file("run", h("fr"), {{h("c4"), 4}});
  exec_only.exec = true;
  const Manifest old = manifest_of(
      "b1", {file("same", h("fs"), {{h("c1"), 1}}), file("gone", h("fg"), {{h("c2"), 1000}}),
             file("edit", h("fe"), {{h("c3"), 3}}), file("run", h("fr"), {{h("c4"), 4}})});
  const Manifest m = manifest_of(
      "b2", {file("same", h("fs"), {{h("c1"), 1}}), file("edit", h("fE"), {{h("c3"), 30}}),
             file("moved", h("fg"), {{h("c2"), 1000}}), exec_only});
  EXPECT_EQ(changed_bytes(std::nullopt, m), 0u);
  EXPECT_EQ(changed_bytes(old, m), 1030u);
  const Manifest empty = manifest_of("b0", {});
  EXPECT_EQ(changed_bytes(empty, m), 1035u);
}

TEST(InstallSizesMatch, EveryFileAtItsLength) {
  TempDir dir;
  const Manifest m = manifest_of(
      "b1", {file("a", h("fa"), {{h("c1"), 3}}), file("sub/b", h("fb"), {{h("c2"), 5}})});
  EXPECT_TRUE(install_sizes_match(dir.path(), manifest_of("b1", {})));
  write_bytes(dir / "a", "abc");
  EXPECT_FALSE(install_sizes_match(dir.path(), m));  // sub/b missing
  write_bytes(dir / "sub" / "b", "123456");
  EXPECT_FALSE(install_sizes_match(dir.path(), m));  // one byte longer
  write_bytes(dir / "sub" / "b", "12345");
  EXPECT_TRUE(install_sizes_match(dir.path(), m));
  // A link is followed to the file it points to.
  write_bytes(dir / "elsewhere", "xyz");
  fs::remove(dir / "a");
  fs::create_symlink(dir / "elsewhere", dir / "a");
  EXPECT_TRUE(install_sizes_match(dir.path(), m));
}

}  // namespace
}  // namespace kvr
