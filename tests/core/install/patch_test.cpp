#include "core/install/patch.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/install/zstd_helpers.hpp"

namespace kvr {
namespace {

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
  ASSERT_LT(patch.size(), 20'000u) << "the frame should reuse the old file";
  const auto out = dir / "staging/a/b/new.bin";
  apply_patch(dir / "old.bin", patch, out, new_bytes.size());
  EXPECT_TRUE(read_bytes(out) == new_bytes);
}

TEST_F(PatchFixture, AnEmptyOldFileServesAsAnEmptyPrefix) {
  write_bytes(dir / "empty", "");
  const std::string patch = zstd_frame("brand new");
  apply_patch(dir / "empty", patch, dir / "out", 9);
  EXPECT_EQ(read_bytes(dir / "out"), "brand new");
}

TEST_F(PatchFixture, BadPatchesFail) {
  const std::string patch = zstd_frame(new_bytes, old_bytes);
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

}  // namespace
}  // namespace kvr
