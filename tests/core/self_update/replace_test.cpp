/*
 * Drives replace_file_keeping_mode on real files in a temporary directory, through one success and
 * two failures. Content, permission bits and the number of directory entries then show whether the
 * swap was complete or left no trace.
 */
#include "core/self_update/replace.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/self_update/openssl_signer.hpp"

namespace kvr {
namespace {

// The mask drops the file type bits, so the result compares directly with a chmod value such as
// 0751.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ReplaceImage, TheNewBytesTakeTheOldModeAndNoTemporaryStays) {
  kvr::testing::TempDir dir;
  fs::path image = dir / "KVR.AppImage";
  test::put_file(image, "old image");
  ::chmod(image.c_str(), 0751);
  replace_file_keeping_mode(image, "new image, longer than the old");
  EXPECT_EQ(read_file(image), "new image, longer than the old");
  EXPECT_EQ(mode_of(image), 0751u);
  // The image must be alone here; a leftover temporary beside it would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceImage, AFailureLeavesTheOldFileAndNoTemporary) {
  kvr::testing::TempDir dir;
  EXPECT_THROW(replace_file_keeping_mode(dir / "missing.AppImage", "x"), Error);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The new bytes do not fit: a file size limit makes the write fail, even for root.
  fs::path image = dir / "KVR.AppImage";
  test::put_file(image, "old image");
  ::chmod(image.c_str(), 0755);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Crossing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error code instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again afterwards. The 4096 new bytes do not fit
  // into 1024.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The text is checked only after the limit and the handler are restored, since both act on the
  // whole process.
  std::string why;
  try {
    replace_file_keeping_mode(image, std::string(4096, 'n'));
  } catch (const Error& e) {
    why = e.text();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(why, "replace " + image.string());
  EXPECT_EQ(read_file(image), "old image");
  EXPECT_EQ(mode_of(image), 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kvr
