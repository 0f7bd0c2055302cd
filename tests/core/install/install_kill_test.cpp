// Install runs killed at random moments: a fresh install and an update run in a child process
// that is killed with SIGKILL at a random point of its run. Right after the kill the folder holds
// the old build or the new one (once an interrupted swap is finished, as the next start does),
// and the next run ends byte-exact without fetching again a part the killed run had stored.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/base/crypto.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/folder_source.hpp"
#include "core/install/install_build.hpp"
#include "core/install/install_folder.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_builds.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Files;
using testing::random_bytes;

// Records the keys fetched; several downloads call it at once.
class RecordingSource : public PartSource {
 public:
  explicit RecordingSource(fs::path root) : folder_(std::move(root)) {}
  std::string fetch_part(const std::string& key) override {
    {
      std::lock_guard g(mutex_);
      fetched_.insert(key);
    }
    return folder_.fetch_part(key);
  }
  std::set<std::string> fetched() {
    std::lock_guard g(mutex_);
    return fetched_;
  }

 private:
  FolderSource folder_;
  std::mutex mutex_;
  std::set<std::string> fetched_;
};

struct KillFixture : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedDataDir data{dir / "data"};
  fs::path parts = dir / "parts";
  Files v1, v2;
  Manifest m1, m2;
  std::mt19937_64 gen{20261231};

  void SetUp() override {
    for (int i = 0; i < 8; ++i) {
      v1[fmt::format("data/{}/pack{}.bin", i % 3, i)] = random_bytes(150'000 + 40'000 * i, i + 1);
    }
    v1["bin/run"] = "#!/bin/sh\necho run\n";
    v1["leaves.txt"] = "only in the first build";
    v2 = v1;
    v2.erase("leaves.txt");
    for (int i : {1, 4, 6}) {
      std::string& bytes = v2[fmt::format("data/{}/pack{}.bin", i % 3, i)];
      for (size_t at = 10'000; at < bytes.size(); at += 37'000) bytes[at] ^= 0x5a;
    }
    v2["data/new.bin"] = random_bytes(120'000, 99);
    m1 = testing::make_build(parts, "b1", v1, {"bin/run"});
    m2 = testing::make_build(parts, "b2", v2, {"bin/run"}, {"b1", &v1});
  }

  static void install(const fs::path& game, PartSource& source, const Manifest& m) {
    InstallControl control;
    install_build(
        game, source, [](InstallProgress) {}, m, control, false);
  }

  // Runs the install in a child process, killed after `delay` unless it ended first; without a
  // delay, to its end.
  void run_killed(const fs::path& game, const Manifest& m,
                  std::optional<std::chrono::microseconds> delay) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        FolderSource source(parts);
        install(game, source, m);
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
  }

  // How long a whole run takes here, so that the kills land across all of it.
  std::chrono::microseconds run_length(const Manifest& first, const Manifest* then) {
    std::vector<Clock::duration> lengths;
    for (int i = 0; i < 3; ++i) {
      const fs::path game = dir / fmt::format("timing{}", i);
      if (then) {
        FolderSource source(parts);
        install(game, source, first);
      }
      const auto start = Clock::now();
      run_killed(game, then ? *then : first, std::nullopt);
      lengths.push_back(Clock::now() - start);
      fs::remove_all(game);
    }
    std::sort(lengths.begin(), lengths.end());
    return std::chrono::duration_cast<std::chrono::microseconds>(lengths[1]);
  }

  // The parts the killed run had stored in full: in the chunk store, or at their places in the
  // staged copies of the files being made.
  std::set<std::string> stored_keys(const fs::path& game, const Manifest& target) {
    std::set<std::string> keys;
    const fs::path store = chunk_store_dir(game);
    if (fs::is_directory(store)) {
      for (const std::string& name : list_chunk_store(store)) keys.insert(part_key(name));
    }
    for (const ManifestFile& f : target.files) {
      const fs::path staged = install_file_path(staging_dir(game), f.path);
      if (!fs::is_regular_file(staged)) continue;
      const std::string bytes = testing::read_bytes(staged);
      uint64_t offset = 0;
      for (const ChunkPair& c : f.chunks) {
        if (offset + c.size <= bytes.size() &&
            sha256_hex(std::string_view(bytes).substr(offset, c.size)) == c.hash) {
          keys.insert(part_key(c.hash));
        }
        offset += c.size;
      }
    }
    return keys;
  }

  void kill_at_random(const Files* old_files, const Files& new_files, const Manifest& target,
                      int runs) {
    const Manifest* from = old_files ? &m1 : nullptr;
    const auto length = run_length(from ? *from : target, from ? &target : nullptr);
    std::uniform_int_distribution<int64_t> pick(0, length.count() * 5 / 4);
    const Files none;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(fmt::format("run {}", run));
      const fs::path game = dir / fmt::format("game{}", run);
      if (from) {
        FolderSource source(parts);
        install(game, source, *from);
      }
      const std::chrono::microseconds delay(pick(gen));
      SCOPED_TRACE(fmt::format("killed after {} us of about {} us", delay.count(), length.count()));
      run_killed(game, target, delay);

      if (fs::exists(game)) recover_interrupted_swap(game);
      const auto files = testing::files_of(testing::tree(game));
      EXPECT_TRUE(files == (old_files ? *old_files : none) || files == new_files)
          << files.size() << " files, neither build";

      const std::set<std::string> stored = stored_keys(game, target);
      RecordingSource source(parts);
      install(game, source, target);
      EXPECT_EQ(testing::files_of(testing::tree(game)), new_files);
      EXPECT_EQ(read_install_index(game).build, target.build);
      for (const std::string& key : source.fetched()) {
        EXPECT_FALSE(stored.contains(key)) << key << " was stored and fetched again";
      }
      fs::remove_all(game);
    }
  }
};

TEST_F(KillFixture, AFreshInstallKilledAnywhereEndsExactAfterTheNextRun) {
  kill_at_random(nullptr, v1, m1, 16);
}

TEST_F(KillFixture, AnUpdateKilledAnywhereLeavesOneBuildAndEndsExactAfterTheNextRun) {
  kill_at_random(&v1, v2, m2, 16);
}

}  // namespace
}  // namespace kvr
