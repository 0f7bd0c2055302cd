/*
 * Checks patching: apply_patch decodes a zstd frame against the bytes of an installed file and
 * returns the hash of what it wrote, plan_patches decides which files are worth it, and
 * run_patches fetches, applies and proves the planned ones in a staging folder. The tests make
 * their patches with zstd_frame(new, old), which lets the frame refer to the old bytes. A patch
 * that doesn't work out only drops its file from the result, while a failed fetch or a stop ends
 * the run with an error.
 */
#include "core/install/patch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/install/manifest.hpp"
#include "tests/core/install/fake_source.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/install/zstd_helpers.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::zstd_frame;

struct PatchFixture : ::testing::Test {
  TempDir dir;
  std::string old_bytes = random_bytes(1536 * 1024, 1);
  std::string new_bytes;

  void SetUp() override {
    new_bytes = old_bytes;
    // A small change in the middle and a few bytes added at the end.
    for (size_t i = 0; i < 500; ++i) new_bytes[700'000 + i] ^= 0x5a;
    new_bytes += "tail of the new build";
    write_bytes(dir / "old.bin", old_bytes);
  }
};

TEST_F(PatchFixture, DecodesAgainstTheOldFileIntoANewFolder) {
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  // The 1.5 MiB of random bytes wouldn't shrink by themselves, so a frame this small must draw on
  // the old file.
  ASSERT_LT(patch.size(), 20'000u) << "the frame should reuse the old file";
  // None of these folders exist yet; apply_patch has to make them.
  const auto out = dir / "staging/a/b/new.bin";
  EXPECT_EQ(apply_patch(dir / "old.bin", patch, out, new_bytes.size()), sha256_hex(new_bytes));
  EXPECT_TRUE(read_bytes(out) == new_bytes);
}

// Large enough for the output to be released and written back in several steps while it
// decodes, with matches into the old file and into output made many megabytes earlier.
TEST(ApplyPatch, ALargeFileComesOutWholeWithTheHashOfItsBytes) {
  TempDir dir;
  const std::string old_bytes = random_bytes(26 << 20, 3);
  const std::string fresh = random_bytes(3 << 20, 4);  // in no old file
  std::string new_bytes = old_bytes.substr(0, 9 << 20) + fresh + old_bytes.substr(9 << 20);
  new_bytes += fresh;  // 26 MiB after its first copy
  // One changed byte every 1,700,000 breaks the long matches into pieces, so the decoder switches
  // between matches and literal bytes all along the file.
  for (size_t at = 100'000; at < new_bytes.size(); at += 1'700'000) new_bytes[at] ^= 0x33;
  write_bytes(dir / "old.bin", old_bytes);
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  ASSERT_LT(patch.size(), 8u << 20) << "the frame should reuse both";
  // The size passed is an upper bound. The 12,345 bytes too many must show neither in the file nor
  // in the hash.
  EXPECT_EQ(apply_patch(dir / "old.bin", patch, dir / "out", new_bytes.size() + 12345),
            sha256_hex(new_bytes));
  EXPECT_TRUE(read_bytes(dir / "out") == new_bytes);
}

// What this process caused to be written to storage, in bytes.
uint64_t bytes_written_by_this_process() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux counts ru_oublock in units of 512 bytes.
  return uint64_t(usage.ru_oublock) * 512;
}

// Output handed to the disk while the decoder still fills the page-cache block it lies in is
// dirtied again and reaches the disk twice.
TEST(ApplyPatch, ALargeFileReachesTheDiskOnce) {
  TempDir dir;
  const std::string old_bytes = random_bytes(48 << 20, 5);
  std::string new_bytes = old_bytes;
  for (size_t at = 300'000; at < new_bytes.size(); at += 1'300'000) new_bytes[at] ^= 0x21;
  write_bytes(dir / "old.bin", old_bytes);
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  // The counter runs from the start of the process, so just the difference between two readings
  // says something about this patch.
  const uint64_t before = bytes_written_by_this_process();
  apply_patch(dir / "old.bin", patch, dir / "out", new_bytes.size());
  {
    // Forces out what is still waiting in the page cache, so that the second reading covers the
    // whole output.
    Fd out(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::fsync(out.get()), 0);
  }
  const uint64_t written = bytes_written_by_this_process() - before;
  if (written == 0) GTEST_SKIP() << "the temp folder's file system counts no writes";
  // 2% of 48 MiB leaves a little under 1 MiB for the file system's own writes; output written
  // twice over any larger stretch goes beyond it.
  EXPECT_LE(double(written), 1.02 * double(new_bytes.size()))
      << written << " bytes written for " << new_bytes.size();
}

TEST_F(PatchFixture, TheOutputHasTheDecodedLengthWhateverTheLimit) {
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  // With 4,096 bytes of room to spare, the file's length has to come from what was decoded and not
  // from the limit.
  apply_patch(dir / "old.bin", patch, dir / "out", new_bytes.size() + 4096);
  EXPECT_EQ(fs::file_size(dir / "out"), new_bytes.size());
  EXPECT_TRUE(read_bytes(dir / "out") == new_bytes);
  // A frame that holds nothing is a valid patch and makes an empty file, whereas a patch of no
  // bytes at all fails, as BadPatchesFail shows.
  apply_patch(dir / "old.bin", zstd_frame(""), dir / "empty", 0);
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

TEST_F(PatchFixture, AnEmptyOldFileServesAsAnEmptyPrefix) {
  write_bytes(dir / "empty", "");
  const std::string patch = zstd_frame("brand new");
  apply_patch(dir / "empty", patch, dir / "out", 9);
  EXPECT_EQ(read_bytes(dir / "out"), "brand new");
}

// An old file that starts like a zstd dictionary is still only bytes to match against.
TEST_F(PatchFixture, AnOldFileStartingAsADictionaryIsPlainContent) {
  // In its automatic mode zstd parses content with these first four bytes as a dictionary, and
  // matches would no longer point where the patch expects. Old and new both get them, so the two
  // still line up.
  old_bytes.replace(0, 4, "\x37\xa4\x30\xec");
  new_bytes.replace(0, 4, "\x37\xa4\x30\xec");
  write_bytes(dir / "old.bin", old_bytes);
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  EXPECT_EQ(apply_patch(dir / "old.bin", patch, dir / "out", new_bytes.size()),
            sha256_hex(new_bytes));
}

TEST_F(PatchFixture, BadPatchesFail) {
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  // "two frames" has room for the 4 bytes of "more", so it is the second frame itself that is
  // refused; decode_part, by contrast, accepts frames one after the other. "larger than the file"
  // allows one byte less than the patch decodes to.
  const struct {
    const char* name;
    std::string bytes;
    uint64_t max_size;
  } cases[] = {
      {"cut off", patch.substr(0, patch.size() - 7), new_bytes.size()},
      {"empty", "", new_bytes.size()},
      {"not zstd", "plainly not a frame at all", new_bytes.size()},
      {"two frames", patch + zstd_frame("more"), new_bytes.size() + 4},
      {"larger than the file", patch, new_bytes.size() - 1},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(apply_patch(dir / "old.bin", c.bytes, dir / "out", c.max_size), Error) << c.name;
  }
}

TEST_F(PatchFixture, AChangedOldFileGivesOtherBytesOrFails) {
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  std::string changed = old_bytes;
  for (size_t i = 0; i < changed.size(); i += 4096) changed[i] ^= 1;
  write_bytes(dir / "old.bin", changed);
  // Both outcomes are allowed. The matches now copy changed bytes, and decoding alone may not
  // notice, which is why run_patches must hold the result against the manifest's hash.
  try {
    apply_patch(dir / "old.bin", patch, dir / "out", new_bytes.size());
    EXPECT_FALSE(read_bytes(dir / "out") == new_bytes);
  } catch (const Error&) {
    // zstd's checksum caught it.
  }
}

TEST_F(PatchFixture, AMissingOldFileIsASystemError) {
  const std::string patch = zstd_frame(new_bytes, old_bytes);
  try {
    apply_patch(dir / "nope", patch, dir / "out", new_bytes.size());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<SystemError>()) << e.text();
  }
  EXPECT_THROW(apply_patch(dir.path(), patch, dir / "out", new_bytes.size()), Error) << "a folder";
}

TEST(PlanPatches, TakesTheFirstPatchFromTheInstalledBuildSmallerThanTheMissingBytes) {
  TempDir dir;
  write_bytes(dir / "game/f", "old");
  fs::create_directories(dir / "game/folder");
  const auto h = [](char c) { return std::string(64, c); };
  // 1000 missing bytes: 600 + 400 (the chunk of 300 is on disk).
  const std::vector<ChunkPair> chunks{{h('1'), 600}, {h('2'), 300}, {h('3'), 400}};
  const ChunkPlaces places{{h('2'), FileRange{"/x", 0, 300}}};
  const auto file = [&](std::string path, std::vector<Patch> patches) {
    // 1300 is the sum of the three chunks, 600 + 300 + 400.
    return ManifestFile{std::move(path), 1300, h('f'), chunks, std::move(patches), false};
  };
  const Patch b0_10{"b0", "p/b0-10", 10, ""}, b1_999{"b1", "p/b1-999", 999, ""},
      b1_1000{"b1", "p/b1-1000", 1000, ""}, b1_700{"b1", "p/b1-700", 700, ""},
      b1_600{"b1", "p/b1-600", 600, ""};

  // With 1000 bytes missing, a patch of 999 is taken and one of 1000 is not, because it would save
  // nothing. The first that fits wins, so 700 is planned although 600 follows it.
  const struct {
    const char* name;
    ManifestFile file;
    std::optional<std::string> build;
    const char* key;  // the patch planned, or none
  } cases[] = {
      {"another build is ignored", file("f", {b0_10, b1_999}), "b1", "p/b1-999"},
      {"not strictly smaller", file("f", {b1_1000}), "b1", nullptr},
      {"the first, not the smallest", file("f", {b1_700, b1_600}), "b1", "p/b1-700"},
      {"no installed build", file("f", {b1_600}), std::nullopt, nullptr},
      {"old file missing", file("gone", {b1_600}), "b1", nullptr},
      {"old place is a folder", file("folder", {b1_600}), "b1", nullptr},
  };
  for (const auto& c : cases) {
    const auto planned = plan_patches({&c.file}, places, c.build, dir / "game");
    if (!c.key) {
      EXPECT_TRUE(planned.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(planned.size(), 1u) << c.name;
    EXPECT_EQ(planned[0].patch->key, c.key) << c.name;
    EXPECT_EQ(planned[0].old_file, dir / "game/f") << c.name;
  }

  // With each chunk in place the missing bytes come to 0, and no patch is smaller than that.
  ChunkPlaces all = places;
  all[h('1')] = StoreFile{"/s/1"};
  all[h('3')] = StoreFile{"/s/3"};
  const auto whole = file("f", {b0_10, b1_600});
  EXPECT_TRUE(plan_patches({&whole}, all, "b1", dir / "game").empty())
      << "a file whose chunks are all on disk is never patched";
}

struct PatchPhase : PatchFixture, testing::PhaseRecorder {
  // Puts the launcher's data folder, and with it the log that one test looks for, inside the temp
  // folder. `dir` belongs to a base class, so it is built before this member and outlives it.
  testing::ScopedDataDir data{dir / "data"};
  ManifestFile file;
  Patch patch;

  void SetUp() override {
    // Must come first: it makes new_bytes, from which the patch below is built.
    PatchFixture::SetUp();
    write_bytes(dir / "game/data/big.bin", old_bytes);
    const std::string body = zstd_frame(new_bytes, old_bytes);
    // Size and hash are those of the packed body as it is fetched, while file.sha256 covers the
    // decoded result.
    patch = {"b1", "patches/big", body.size(), sha256_hex(body)};
    source.bodies[patch.key] = body;
    file = {"data/big.bin", new_bytes.size(), sha256_hex(new_bytes), {}, {patch}, false};
  }
  std::unordered_set<std::string> run() {
    // The plan is written by hand, past plan_patches, and points into `file`. A test can therefore
    // change file.sha256 between runs and the next run sees it.
    const std::vector<PlannedPatch> planned{{&file, &file.patches[0], dir / "game/data/big.bin"}};
    return run_patches(phase(), planned, dir / "staging");
  }
  fs::path staged() const { return dir / "staging/data/big.bin"; }
};

TEST_F(PatchPhase, MakesTheFileInStagingAndCountsTheBytes) {
  EXPECT_EQ(run(), std::unordered_set<std::string>{"data/big.bin"});
  EXPECT_TRUE(read_bytes(staged()) == new_bytes);
  EXPECT_TRUE(read_bytes(dir / "game/data/big.bin") == old_bytes) << "old file untouched";
  // Patches count with their packed size, the bytes really fetched.
  EXPECT_EQ(run_total, patch.size);
  // One report at the start and one after the single patch.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].phase, "patching");
  EXPECT_EQ(reports[0].done_bytes, 0u);
  EXPECT_EQ(reports[0].total_bytes, patch.size);
  EXPECT_EQ(reports[1].done_bytes, patch.size);
  EXPECT_EQ(reports[1].downloaded_bytes, patch.size);
}

TEST_F(PatchPhase, ABadPatchLeavesTheFileToItsChunks) {
  const std::string body = source.bodies[patch.key];
  std::string changed = old_bytes;
  for (size_t i = 0; i < changed.size(); i += 4096) changed[i] ^= 1;
  // The first two rows fail on the fetched body, by hash and by length. The third has a sound body
  // but a changed old file. In the last, patch and old file agree and only the hash expected of
  // the result differs.
  const struct {
    const char* name;
    std::string body;
    std::string old_file;
    std::string sha256;
  } cases[] = {
      {"bytes with another hash", body.substr(0, body.size() - 1) + "x", old_bytes, file.sha256},
      {"a longer body", body + "x", old_bytes, file.sha256},
      {"old file changed since it was installed", body, changed, file.sha256},
      {"decodes to something else", body, old_bytes, sha256_hex("other")},
  };
  for (const auto& c : cases) {
    // Body, old file and expected hash are all set anew in each round, so no row inherits the
    // damage of the one before.
    source.bodies[patch.key] = c.body;
    write_bytes(dir / "game/data/big.bin", c.old_file);
    file.sha256 = c.sha256;
    run_total = 0;
    EXPECT_TRUE(run().empty()) << c.name;
    // Nothing may stay in staging, where it could be taken for a finished file.
    EXPECT_FALSE(fs::exists(staged())) << c.name;
    EXPECT_EQ(run_total, c.body.size()) << c.name << ": the received bytes still count";
  }
  EXPECT_TRUE(fs::exists(dir / "data/launcher.log")) << "dropped patches are logged";
}

TEST_F(PatchPhase, AFailedFetchOrAStopEndsTheRun) {
  source.bodies.clear();
  EXPECT_THROW(run(), Error);
  control.cancel();
  try {
    run();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<Cancelled>());
  }
  // The one entry is the failed fetch of the first run, which is recorded too; the stopped run
  // must not add a second.
  EXPECT_EQ(source.fetched().size(), 1u) << "nothing fetched after the stop";
}

}  // namespace
}  // namespace kvr
