// Small helpers for the install-engine tests: a temp folder per test and generated contents.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace kvr::testing {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything below it afterwards.
class TempDir {
 public:
  // The folder name joins the suite name, the test name and the process id, so tests in separate
  // processes don't share a folder; outside a running test it falls back to "kvr".
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "kvr";
    // Parameterised test names hold slashes, which would split the name into nested folders:
    // "A/B.C/0" becomes "A_B.C_0".
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = fs::temp_directory_path() / ("kvr-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor. Owner
    // rights come back first, as a test may have taken them from this folder.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Deterministic bytes that look random to the chunker.
inline std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  size_t i = 0;
  // Each draw fills eight bytes, low byte first. For n = 11, one draw gives bytes 0 to 7 and the
  // loop below draws once for each of the last three.
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  for (; i < n; ++i) out[i] = static_cast<char>(gen());
  return out;
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kvr::testing
