/*
 * Checks append_log by reading back the files it leaves in a temporary data folder: the form of a
 * line, the move to launcher.log.old, silence when the log can't be written, and whole lines from
 * many threads. The fixture sets up the data folder and a product with the KVR prefix before each
 * test, so the tests share nothing on disk.
 */
#include "core/local/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/files.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = product();
    p_.env_prefix = "KVR";
  }
  fs::path log() const { return dir_ / "data/launcher.log"; }
  fs::path old() const { return dir_ / "data/launcher.log.old"; }

  testing::TempDir dir_;
  testing::ScopedDataDir data_dir_{dir_ / "data"};
  Product p_;
};

TEST_F(LogTest, FirstCallCreatesTheLogWithOneLine) {
  int64_t before = now_seconds();
  append_log("start_install df verify=false", p_);
  int64_t after = now_seconds();
  std::string text = read_file(log());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d+)\] start_install df verify=false\n)")))
      << text;
  int64_t t = std::stoll(m[1]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  // Messages go out unchanged, line feeds and all.
  append_log("two\nlines [x] \"q\"", p_);
  text = read_file(log());
  EXPECT_TRUE(text.ends_with("] two\nlines [x] \"q\"\n")) << text;
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(LogTest, RotatesOnlyPastTheThreshold) {
  fs::create_directories(log().parent_path());
  std::ofstream(old()) << "older copy";
  // Sits right on the boundary: a rotation check that used "at least" instead of "more than" would
  // move this file away on the next append.
  std::ofstream(log()) << std::string(kLogRotateBytes, 'x');

  append_log("fills past", p_);  // exactly at the threshold: no rotation yet
  EXPECT_EQ(read_file(old()), "older copy");
  std::string grown = read_file(log());
  EXPECT_GT(grown.size(), kLogRotateBytes);
  EXPECT_TRUE(grown.ends_with("] fills past\n"));

  append_log("first of the new log", p_);
  // Rotation replaces the earlier copy: "older copy" is gone, and the old file is the previous log
  // byte for byte.
  EXPECT_EQ(read_file(old()), grown);
  std::string fresh = read_file(log());
  EXPECT_TRUE(std::regex_match(fresh, std::regex(R"(\[\d+\] first of the new log\n)"))) << fresh;
}

TEST_F(LogTest, UnwritableLogIsDroppedQuietly) {
  // A regular file in place of the data folder means no log can be created below it.
  std::ofstream(dir_ / "file") << "x";
  ::setenv("KVR_DATA_DIR", (dir_ / "file").c_str(), 1);
  EXPECT_NO_THROW(append_log("nowhere", p_));
  EXPECT_EQ(read_file(dir_ / "file"), "x");
}

TEST_F(LogTest, ConcurrentLinesAreAllKeptWhole) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop goes on changing it while the started threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) append_log(fmt::format("thread {} line {}", t, i), p_);
    });
  }
  for (auto& th : threads) th.join();
  std::string text = read_file(log());
  // One digit for the thread number, so kThreads can't go above 10 without changing this pattern.
  std::regex line(R"(\[\d+\] thread \d line \d+)");
  size_t count = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    ++count;
    start = end + 1;
  }
  // 8 * 200 = 1600 lines, all looked for in launcher.log alone, so they must fit below the
  // rotation threshold.
  EXPECT_EQ(count, size_t(kThreads * kLines));
}

}  // namespace
}  // namespace kvr
