#include "core/base/files.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/base/error.hpp"

// The test binary's own fsync and rename stand in front of the C library's, so a test can see the
// order in which write_atomic reaches the disk. They pass every call on unchanged.
namespace {
bool g_recording = false;
std::vector<std::string> g_calls;

std::string fd_path(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, size_t(n));
}
}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  if (g_recording) g_calls.push_back("fsync " + fd_path(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  if (g_recording) g_calls.push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace kvr {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvr-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(AtomicTempPath, ExtensionReplacedByTmpAndProcessId) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* target;
    std::string temp;
  };
  const Case cases[] = {
      {"/d/install.json", "/d/install.tmp" + pid},
      {"/d/launcher-settings.json", "/d/launcher-settings.tmp" + pid},
      {"/d/data", "/d/data.tmp" + pid},
      {"/d/archive.tar.gz", "/d/archive.tar.tmp" + pid},
      {"relative.json", "relative.tmp" + pid},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target), fs::path(c.temp)) << c.target;
}

TEST_F(FilesTest, WriteAtomicReplacesAndCreatesFolders) {
  fs::path target = dir_ / "a/b/install.json";
  write_atomic(target, "first");
  EXPECT_EQ(read_file(target), "first");
  write_atomic(target, std::string("sec\0nd", 6));
  EXPECT_EQ(read_file(target), std::string("sec\0nd", 6));
  write_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
  // The only entry left in the folder is the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

// A power loss right after the rename must not leave an empty target: the data reaches the disk
// before the rename, and the rename itself is made durable by flushing the folder.
TEST_F(FilesTest, WriteAtomicFlushesFileBeforeRenameAndFolderAfter) {
  fs::path folder = fs::canonical(dir_);
  fs::path target = folder / "launcher-settings.json";
  fs::path tmp = atomic_temp_path(target);
  g_calls.clear();
  g_recording = true;
  write_atomic(target, "{}");
  g_recording = false;
  const std::vector<std::string> expected = {
      "fsync " + tmp.string(),
      "rename " + tmp.string() + " " + target.string(),
      "fsync " + folder.string(),
  };
  EXPECT_EQ(g_calls, expected);
}

TEST_F(FilesTest, WriteAtomicFailuresKeepTheOldContents) {
  // The parent folder's place is taken by a file.
  std::ofstream(dir_ / "plain") << "x";
  try {
    write_atomic(dir_ / "plain/file.json", "new");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "create " + (dir_ / "plain").string());
    EXPECT_TRUE(e.is<SystemError>());
  }

  // The temporary name cannot be written.
  fs::path target = dir_ / "settings.json";
  write_atomic(target, "old");
  fs::create_directory(atomic_temp_path(target));
  try {
    write_atomic(target, "new");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "write " + atomic_temp_path(target).string());
    EXPECT_TRUE(e.is<SystemError>());
  }
  EXPECT_EQ(read_file(target), "old");
  fs::remove(atomic_temp_path(target));

  // The rename fails: the target is a folder that is not empty. The temporary file stays.
  fs::path folder = dir_ / "data";
  fs::create_directories(folder / "inside");
  try {
    write_atomic(folder, "new");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "replace " + folder.string());
  }
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(read_file(atomic_temp_path(folder)), "new");
}

// Other processes write meanwhile: two readings agree within a little drift.
bool near_free(uint64_t got, const fs::path& of) {
  struct statvfs vfs;
  if (::statvfs(of.c_str(), &vfs) != 0) return false;
  uint64_t expected = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  constexpr uint64_t kDrift = 64u << 20;
  return got + kDrift >= expected && got <= expected + kDrift;
}

TEST_F(FilesTest, FreeSpaceOfTheNearestExistingAncestor) {
  EXPECT_TRUE(near_free(free_space(dir_), dir_));
  EXPECT_TRUE(near_free(free_space(dir_ / "not/yet/there/file.bin"), dir_));
  EXPECT_TRUE(near_free(free_space("/"), "/"));
}

}  // namespace
}  // namespace kvr
