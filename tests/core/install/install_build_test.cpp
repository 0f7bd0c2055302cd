// Whole install runs from a folder of parts: install, update, check and repair, resume, and the
// faults a part source can bring.
#include "core/install/install_build.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/folder_source.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/install_run.hpp"
#include "core/install/rollback.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_builds.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/install/zstd_helpers.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Files;
using testing::make_build;
using testing::random_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::zstd_frame;

// The folder source with faults put in front of it: bodies replaced by key, a hook per fetch,
// and a record of the keys fetched and of the most fetches seen in flight at once.
class FaultySource : public PartSource {
 public:
  explicit FaultySource(fs::path root) : folder_(std::move(root)) {}

  // A body set here wins over the folder, whose own part is then not read. Set it between runs, as
  // fetches look it up without a lock.
  std::map<std::string, std::string> replaced;
  // Runs on the thread that fetches, after the key is recorded and outside the mutex, so a hook
  // may block one fetch without holding up the others.
  std::function<void(const std::string&)> on_fetch;
  std::chrono::milliseconds delay{0};

  // The key is recorded before anything can fail, so a fetch that throws or brings a bad body
  // still counts as fetched.
  std::string fetch_part(const std::string& key) override {
    const int now = ++in_flight_;
    // Raises the maximum without a lock. A failed exchange loads the current value into `seen` and
    // the test runs again: with now = 5 and seen = 3, another thread storing 6 ends the loop and 6
    // stays.
    for (int seen = max_in_flight_;
         now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard g(mutex_);
      fetched_.push_back(key);
    }
    // Lowers the count on every way out, including a throw from the hook or the folder; otherwise
    // later fetches would seem to overlap with one long gone.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight_};
    if (on_fetch) on_fetch(key);
    std::this_thread::sleep_for(delay);
    if (auto it = replaced.find(key); it != replaced.end()) return it->second;
    return folder_.fetch_part(key);
  }

  std::vector<std::string> fetched() {
    std::lock_guard g(mutex_);
    return fetched_;
  }
  // Empties the record while handing it over, so a later fetched() shows only the keys of the runs
  // that follow.
  std::vector<std::string> take_fetched() {
    std::lock_guard g(mutex_);
    return std::exchange(fetched_, {});
  }
  int max_in_flight() const { return max_in_flight_; }

 private:
  FolderSource folder_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::mutex mutex_;
  std::vector<std::string> fetched_;
};

// A set, so a chunk that occurs in several places counts once. The keys have the form the source
// is asked for, which makes them comparable with fetched().
std::set<std::string> chunk_keys(const Manifest& m) {
  std::set<std::string> keys;
  for (const auto& f : m.files) {
    for (const auto& c : f.chunks) keys.insert(part_key(c.hash));
  }
  return keys;
}

// Counts each hash once: two chunks of 3000 bytes with one hash add 3000, not 6000. The sizes are
// those of the chunk's bytes within the file, not of the packed part.
uint64_t distinct_chunk_bytes(const Manifest& m) {
  std::map<std::string, uint64_t> sizes;
  for (const auto& f : m.files) {
    for (const auto& c : f.chunks) sizes[c.hash] = c.size;
  }
  uint64_t total = 0;
  for (const auto& [h, s] : sizes) total += s;
  return total;
}

// find gives null for an error of another kind, so the pointer is tested before its text is
// compared.
bool is_corrupt_part(const Error& e) {
  const auto* c = e.find<Corrupt>();
  return c && c->what == "a downloaded part";
}

struct InstallFixture : ::testing::Test {
  // Declared first because the members below build their paths from it, and members are
  // initialised in order of declaration.
  TempDir dir;
  testing::ScopedDataDir data{dir / "data"};
  fs::path parts = dir / "parts";
  fs::path game = dir / "game";
  FaultySource source{parts};
  // Shared by the runs started through install(). A test that cancels it goes on with a new
  // control of its own for the next run.
  InstallControl control;
  std::mutex reports_mutex;
  std::vector<InstallProgress> reports;
  // Called before the report is stored and without the mutex, so a hook may look at the disk or
  // cancel the run at that very point.
  std::function<void(const InstallProgress&)> on_report;
  ProgressCallback progress = [this](InstallProgress p) {
    if (on_report) on_report(p);
    std::lock_guard g(reports_mutex);
    reports.push_back(std::move(p));
  };

  // The long run of 'a' gives chunks that repeat within one file, and the empty file covers a file
  // without bytes.
  Files v1 = {
      {"bin/run", "#!/bin/sh\necho run\n"},
      {"data/big.pak", random_bytes(600'000, 1)},
      {"data/text.txt", std::string(200'000, 'a') + random_bytes(50'000, 2)},
      {"empty", ""},
      {"old-only.txt", "leaves in the update"},
  };

  InstallReport install(const Manifest& m, bool verify = false) {
    // Leaves only the last run's reports for phases(). Tests that call install_build directly
    // don't pass here, so their reports are added to the earlier ones.
    reports.clear();
    return install_build(game, source, progress, m, control, verify);
  }
  void expect_installed_files(const Files& files) {
    for (const auto& [path, bytes] : files) {
      // Compares inside EXPECT_TRUE so a failure prints the path and not 600,000 bytes. Files that
      // shouldn't be there go unnoticed; tests that care compare the whole tree.
      EXPECT_TRUE(read_bytes(game / path) == bytes) << path;
    }
  }
  // Besides files and record, a finished run must have removed its working state: the chunk store,
  // the staging folder and the swap journal.
  void expect_installed(const Files& files, const std::string& build) {
    expect_installed_files(files);
    EXPECT_EQ(read_install_index(game).build, build);
    EXPECT_FALSE(fs::exists(game / ".launcher/chunks"));
    EXPECT_FALSE(fs::exists(game / ".launcher/staging"));
    EXPECT_FALSE(fs::exists(game / ".launcher/swap-journal.json"));
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& r : reports) {
      // Folds neighbouring reports of one phase into one entry. A phase that came back after
      // another would be listed twice, so the result also proves that phases don't interleave.
      if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
    }
    return out;
  }
  // v1 with part of the large file rewritten, a file added and one gone.
  Files v2() {
    Files f = v1;
    f.erase("old-only.txt");
    // Changes 2,000 bytes in place and keeps the length. XOR with a value other than zero alters
    // every one of them, so this stretch surely differs from v1.
    for (size_t i = 300'000; i < 302'000; ++i) f["data/big.pak"][i] ^= 0x55;
    f["new.txt"] = "new in the update";
    return f;
  }
};

// Every entry below `root` with its mode, links not followed: what a run must leave alone.
std::map<std::string, std::string> sentinel(const fs::path& root) {
  // Passing true keeps ".launcher" entries in the map, which tree() otherwise leaves out.
  std::map<std::string, std::string> out = testing::tree(root, true);
  for (auto& [rel, value] : out) {
    struct stat st {};
    EXPECT_EQ(::lstat((root / rel).c_str(), &st), 0) << rel;
    // The mode goes in front of the contents, as in "100644 theirs", so a changed permission shows
    // up as well as a changed byte.
    value = fmt::format("{:o} {}", st.st_mode, value);
  }
  return out;
}

TEST_F(InstallFixture, LinksPlantedInTheFolderAreNeverFollowed) {
  // Both builds put their parts into the same folder, so one source serves the install and the
  // update.
  const Manifest m1 = make_build(parts, "b1", v1, {"bin/run"});
  const Files files = v2();
  const Manifest m2 = make_build(parts, "b2", files, {"bin/run"});
  const fs::path outside = dir / "outside";
  // Replaces whatever stands at the place with a link. remove_all doesn't mind a missing entry,
  // which is the case for places that a finished install has cleared.
  auto link = [&](const std::string& at, const std::string& target) {
    fs::remove_all(game / at);
    fs::create_symlink(outside / target, game / at);
  };
  // Moves the real thing outside and links to it, so anything that follows the link finds
  // complete, valid contents and has no other reason to stop.
  auto move_out = [&](const std::string& at, const std::string& target) {
    fs::rename(game / at, outside / target);
    fs::create_symlink(outside / target, game / at);
  };
  const struct {
    const char* name;
    std::function<void()> plant;
    bool refused;  // else the update must succeed and leave exactly the new build
  } cases[] = {
      {".launcher", [&] { move_out(".launcher", "launcher"); }, true},
      {".launcher/chunks", [&] { link(".launcher/chunks", "store"); }, true},
      {".launcher/staging", [&] { link(".launcher/staging", "store"); }, true},
      {".launcher/previous", [&] { link(".launcher/previous", "store"); }, true},
      {".launcher/install.json", [&] { move_out(".launcher/install.json", "install.json"); }, true},
      {".launcher/swap-journal.json", [&] { link(".launcher/swap-journal.json", "f.json"); }, true},
      {".launcher/previous-install.json",
       [&] { link(".launcher/previous-install.json", "f.json"); }, true},
      {"a game folder", [&] { move_out("data", "data"); }, true},
      {"a runnable file", [&] { link("bin/run", "run"); }, false},
      {"a changed file", [&] { link("data/big.pak", "big.pak"); }, false},
      {"a new file", [&] { link("new.txt", "new.txt"); }, false},
      {"a file the update removes", [&] { link("old-only.txt", "f.json"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a newly installed b1, so neither a link nor a half-done update
    // carries over from the case before.
    fs::remove_all(game);
    fs::remove_all(outside);
    install(m1);
    // Outside: the same bytes as the installed files, not runnable, and a folder to write into.
    testing::put_files(outside, {{"run", v1["bin/run"]},
                                 {"big.pak", v1["data/big.pak"]},
                                 {"new.txt", "theirs"},
                                 {"f.json", "{}"},
                                 {"store/keep", "theirs"}});
    c.plant();
    // Both snapshots are taken after planting, so the link belongs to the state that a refusal has
    // to preserve.
    const auto outside_before = sentinel(outside);
    const auto game_before = testing::tree(game, true);

    try {
      install(m2);
      // Reached only if install() returned, which is wrong for the cases marked as refused.
      EXPECT_FALSE(c.refused) << "the update went through";
      std::map<std::string, std::string> want(files.begin(), files.end());
      // tree() writes a link as "->target", so a link left standing at a game path makes this
      // comparison fail even if it leads to the right bytes.
      EXPECT_EQ(testing::files_of(testing::tree(game)), want);
      expect_installed(files, "b2");
      struct stat st {};
      // lstat looks at the entry itself: stat would follow a link and report the file behind it as
      // a regular one.
      ASSERT_EQ(::lstat((game / "bin/run").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111);
    } catch (const Error& e) {
      // An error in a case that should succeed fails here, and for the others the text must name
      // the link, so a failure for another reason doesn't pass as a refusal.
      EXPECT_TRUE(c.refused) << e.text();
      EXPECT_NE(e.text().find("refused to follow the symbolic link"), std::string::npos)
          << e.text();
      EXPECT_EQ(testing::tree(game, true), game_before) << "a refusal leaves the folder as it was";
    }
    // Checked after success and refusal alike. The modes matter too: the outside "run" isn't
    // runnable, so making it so through the link would show.
    EXPECT_EQ(sentinel(outside), outside_before);
  }
}

TEST_F(InstallFixture, PathsWithDotPiecesAreMadeAtTheirReducedPlace) {
  // One path for each position of the dot: in the middle, at the end and at the start.
  const Files files = {{"dir/./x", "x"}, {"y/.", "y"}, {"./z", "z"}};
  const Manifest m = make_build(parts, "b1", files);
  install(m);
  EXPECT_EQ(testing::files_of(testing::tree(game)),
            (std::map<std::string, std::string>{{"dir/x", "x"}, {"y", "y"}, {"z", "z"}}));
  EXPECT_EQ(install(m).changed_files, 0u) << "the second run finds every file in place";
}

TEST_F(InstallFixture, AFreshInstallFetchesEveryChunkOnce) {
  const Manifest m1 = make_build(parts, "b1", v1, {"bin/run"});
  const InstallReport r = install(m1);

  expect_installed(v1, "b1");
  EXPECT_NE(fs::status(game / "bin/run").permissions() & fs::perms::owner_exec, fs::perms::none);
  const auto fetched = source.fetched();
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), chunk_keys(m1));
  // The set comparison above hides repeats; the plain count reveals a chunk that was fetched
  // twice.
  EXPECT_EQ(fetched.size(), chunk_keys(m1).size()) << "each chunk once";
  EXPECT_EQ(r.build, "b1");
  EXPECT_EQ(r.changed_files, v1.size());
  // Counted in chunk bytes, not in the size of the packed parts.
  EXPECT_EQ(r.downloaded_bytes, distinct_chunk_bytes(m1));
  EXPECT_GT(r.reused_bytes, 0u) << "the repeated chunks of the text file";
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "indexing", "downloading", "assembling",
                                                "finishing"}));
  // Only the upper bound is checked here, as a quick source may never have that many fetches
  // overlap.
  EXPECT_LE(source.max_in_flight(), 8);
}

TEST_F(InstallFixture, AFileIsMadeWhileThePartsOfLaterFilesStillArrive) {
  const Files files = {{"a/first.bin", random_bytes(200'000, 3)},
                       {"b/second.bin", random_bytes(200'000, 4)}};
  const Manifest m = make_build(parts, "b1", files);
  std::set<std::string> second_keys;
  for (const auto& c : m.files[1].chunks) second_keys.insert(part_key(c.hash));
  // The second file's parts are held back until the first file stands whole in staging.
  const fs::path first = game / ".launcher/staging/a/first.bin";
  std::atomic<bool> made_before{false};
  // Holds the fetching thread for up to 2,000 rounds of 1 ms. If the first file never gets
  // finished the hook gives up, so the test fails below instead of hanging.
  source.on_fetch = [&](const std::string& key) {
    if (!second_keys.contains(key)) return;
    for (int i = 0; i < 2000 && !made_before; ++i) {
      // Existence alone isn't enough, since a staged file can stand there before all its chunks
      // are written; hence the comparison of its bytes.
      if (fs::exists(first) && read_bytes(first) == files.at("a/first.bin")) made_before = true;
      std::this_thread::sleep_for(1ms);
    }
  };
  install(m);
  EXPECT_TRUE(made_before) << "the first file waited for the last part";
  expect_installed(files, "b1");
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "indexing", "downloading", "assembling",
                                                "finishing"}));
  // The page still sees every chunk written, one report each, after the last download.
  std::vector<uint64_t> assembling;
  for (const auto& r : reports) {
    if (r.phase == "assembling") assembling.push_back(r.done_bytes);
  }
  // The count holds because the two files are random and come from different seeds, so neither
  // repeats chunks of the other.
  ASSERT_EQ(assembling.size(), m.files[0].chunks.size() + m.files[1].chunks.size());
  EXPECT_TRUE(std::is_sorted(assembling.begin(), assembling.end()));
  // The sum of both files, 200,000 + 200,000, with no byte counted twice or left out.
  EXPECT_EQ(assembling.back(), 400'000u);
}

TEST_F(InstallFixture, AnUpdateFetchesOnlyTheMissingChunks) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  // Drops the keys of the first install, so what is fetched from here on belongs to the update.
  source.take_fetched();
  const Files files = v2();
  const Manifest m2 = make_build(parts, "b2", files);
  const InstallReport r = install(m2);

  expect_installed(files, "b2");
  EXPECT_FALSE(fs::exists(game / "old-only.txt"));
  EXPECT_EQ(read_bytes(game / ".launcher/previous/old-only.txt"), v1["old-only.txt"]);
  EXPECT_TRUE(read_bytes(game / ".launcher/previous/data/big.pak") == v1["data/big.pak"]);
  std::set<std::string> missing;
  // Works out the expected fetches from the two manifests alone: every key of b2 that b1 doesn't
  // have.
  for (const auto& k : chunk_keys(m2)) {
    if (!chunk_keys(m1).contains(k)) missing.insert(k);
  }
  ASSERT_FALSE(missing.empty());
  const auto fetched = source.fetched();
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), missing);
  EXPECT_EQ(r.changed_files, 2u) << "the changed file and the new one";
  // Only 2,000 of the 600,000 bytes in data/big.pak changed, so reuse has to cover most of the
  // file even though whole chunks around the change are lost.
  EXPECT_GT(r.reused_bytes, 500'000u);
}

TEST_F(InstallFixture, AnUpdateTakesThePatchInsteadOfTheChunks) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  source.take_fetched();
  const Files files = v2();
  // Also gives the build a patch from b1, made from the old files passed in with it.
  const Manifest m2 = make_build(parts, "b2", files, {}, {"b1", &v1});
  // at(0) throws if no patch was made for the file, so the test can't go on and pass without one.
  // Index 1 follows the order of the paths: bin/run comes first.
  const auto& patch = m2.files[1].patches.at(0);  // data/big.pak
  const InstallReport r = install(m2);

  expect_installed(files, "b2");
  const auto fetched = source.fetched();
  EXPECT_NE(std::find(fetched.begin(), fetched.end(), patch.key), fetched.end());
  for (const auto& c : m2.files[1].chunks) {
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), part_key(c.hash)), 0)
        << "no chunk of the patched file";
  }
  // Comes third, after "checking" and "indexing".
  EXPECT_EQ(phases()[2], "patching");
  EXPECT_EQ(r.changed_files, 2u);
  // Far below the 600,000 bytes of the file, so chunks for it can't have been fetched on the side.
  EXPECT_LT(r.downloaded_bytes, 20'000u);
}

TEST_F(InstallFixture, FilesOfOneChunkAreLinkedFromTheStoreYetNeverShareTheirBytes) {
  const Files files = {{"a.txt", "same bytes"}, {"b.txt", "same bytes"}, {"c.txt", "other bytes"}};
  const Manifest m = make_build(parts, "b1", files);
  // c.txt's chunk is in the store already, under a second name an interrupted swap left.
  const std::string c_hash = sha256_hex("other bytes");
  const fs::path c_store = game / ".launcher/chunks" / c_hash;
  write_bytes(c_store, "other bytes");
  // Gives the stored chunk a link count of 2. Linking it into staging would tie the game file to
  // this outside name as well.
  fs::create_hard_link(c_store, dir / "elsewhere");

  // Gives 0 for a missing file, which none of the expected counts below matches.
  auto links = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
  };
  std::vector<nlink_t> staged_links;
  on_report = [&](const InstallProgress& p) {
    // Looks only once, at the first "finishing" report, when the files are still in staging and
    // the store hasn't been removed.
    if (p.phase != "finishing" || !staged_links.empty()) return;
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) {
      staged_links.push_back(links(game / ".launcher/staging" / f));
    }
  };
  install(m);
  expect_installed(files, "b1");
  // One of the two equal files is the store file itself, the other a copy; c.txt is a copy.
  ASSERT_EQ(staged_links.size(), 3u);
  // Which of the two files gets the link is left open, so the test takes the smaller and the
  // larger count: 1 for the copy, 2 for the file that also has its name in the store.
  EXPECT_EQ(std::min(staged_links[0], staged_links[1]), 1u);
  EXPECT_EQ(std::max(staged_links[0], staged_links[1]), 2u);
  EXPECT_EQ(staged_links[2], 1u);
  const auto fetched = source.fetched();
  // The store already held this chunk, so asking the source for it would be a wasted fetch.
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), part_key(c_hash)), 0);

  // With the store gone each installed file is down to its own single name, and so is the outside
  // one.
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(links(game / f), 1u) << f;
  EXPECT_EQ(links(dir / "elsewhere"), 1u);
  // If two names still shared their bytes, one of these writes could show up in the file read
  // below.
  write_bytes(game / "a.txt", "changed");
  write_bytes(game / "c.txt", "changed");
  EXPECT_EQ(read_bytes(game / "b.txt"), "same bytes");
  EXPECT_EQ(read_bytes(dir / "elsewhere"), "other bytes");
}

TEST_F(InstallFixture, CheckingAnIntactInstallFetchesNothingAndChangesNothing) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  // A marker in "previous": a run that changes nothing must not clear the earlier build's folder.
  write_bytes(game / ".launcher/previous/kept.txt", "from an earlier update");
  source.take_fetched();
  const InstallReport r = install(m1, /*verify=*/true);
  EXPECT_TRUE(source.fetched().empty());
  EXPECT_EQ(r.changed_files, 0u);
  EXPECT_EQ(r.downloaded_bytes, 0u);
  EXPECT_EQ(r.reused_bytes, 0u);
  EXPECT_EQ(read_bytes(game / ".launcher/previous/kept.txt"), "from an earlier update");
  expect_installed(v1, "b1");
}

TEST_F(InstallFixture, ACheckWritesTheRecordOnlyWhenItLearnedSomething) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  const fs::path record = install_index_path(game);
  // The inode reveals that the record was replaced by a new file even if its contents came out
  // equal.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(record.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();
  install(m1, /*verify=*/true);
  EXPECT_EQ(inode(), first) << "the record of an intact install already says it all";

  // Same bytes at a new time: the check hashes the file again and records the time it found.
  const fs::path big = game / "data/big.pak";
  // Only the time moves, by one hour; the bytes stay as installed.
  fs::last_write_time(big, fs::last_write_time(big) + std::chrono::hours(1));
  // Runs without verify: a time that differs from the record is reason enough to read the file
  // again.
  install(m1);
  EXPECT_NE(inode(), first);
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  EXPECT_EQ(read_install_index(game).files.at("data/big.pak").mtime, modification_time(st));
  expect_installed(v1, "b1");
}

TEST_F(InstallFixture, CheckAndRepairMendsADamagedFile) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  // Same length and time as recorded: only a check that reads the file sees the damage.
  const fs::path big = game / "data/big.pak";
  const auto time = fs::last_write_time(big);
  std::string bytes = v1["data/big.pak"];
  bytes[123'456] ^= 1;
  write_bytes(big, bytes);
  // Must come after the write, which sets a new time. With the old time and the same length, size
  // and time give no hint of the flipped bit.
  fs::last_write_time(big, time);

  install(m1);
  EXPECT_FALSE(read_bytes(big) == v1["data/big.pak"]) << "without verify the record is trusted";
  source.take_fetched();
  const InstallReport r = install(m1, /*verify=*/true);
  expect_installed(v1, "b1");
  EXPECT_EQ(r.changed_files, 1u);
  // The damaged chunk has no good copy left on disk, so a repair that fetched nothing couldn't
  // have mended it.
  EXPECT_FALSE(source.fetched().empty());
}

// A repair puts back the build in place: what it displaces is damaged, not an earlier build, so
// "previous" stays as the update left it and a rollback still restores that build exactly.
TEST_F(InstallFixture, ARepairKeepsTheEarlierBuildForARollback) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  auto damage = [&](const std::string& path) { write_bytes(game / path, "damaged"); };
  damage("data/text.txt");
  EXPECT_EQ(install(m1, /*verify=*/true).changed_files, 1u);
  EXPECT_FALSE(has_previous_build(game)) << "nothing to roll back to after a fresh install";

  const Files files = v2();
  const Manifest m2 = make_build(parts, "b2", files);
  install(m2);
  // Taken after the update and before the damage: the repair must leave both the kept files and
  // their record exactly like this.
  const auto previous = testing::tree(previous_dir(game));
  const std::string previous_record = read_bytes(previous_index_path(game));
  ASSERT_TRUE(previous.contains("data/big.pak"));
  // One file the update changed (its earlier copy is in "previous"), one it kept.
  damage("data/big.pak");
  damage("data/text.txt");
  EXPECT_EQ(install(m2, /*verify=*/true).changed_files, 2u);
  expect_installed(files, "b2");
  EXPECT_EQ(testing::tree(previous_dir(game)), previous);
  EXPECT_EQ(read_bytes(previous_index_path(game)), previous_record);
  // Files displaced by a repair mustn't be left behind here either.
  EXPECT_FALSE(fs::exists(game / ".launcher/discarded"));

  // Shows the kept copies are usable, above all for data/big.pak, whose installed copy was damaged
  // and repaired since the update.
  rollback_files(game);
  expect_installed_files(v1);
  EXPECT_EQ(read_install_index(game).build, "b1");
  // Reading every file finds nothing to mend, so no damaged copy came back with the rollback.
  EXPECT_EQ(install(m1, /*verify=*/true).changed_files, 0u) << "the earlier build is whole";
}

TEST_F(InstallFixture, AVerifyingCheckOfManyFilesReportsThemInManifestOrder) {
  // Files are hashed side by side; the reports still walk the manifest one file at a time.
  Files many;
  for (int i = 0; i < 40; ++i)
    many[fmt::format("f/{:02}.bin", i)] = random_bytes(3000 + 700 * i, i);
  const Manifest m = make_build(parts, "b1", many);
  install(m);
  for (const char* damaged : {"f/05.bin", "f/30.bin"}) {
    std::string bytes = many[damaged];
    bytes[100] ^= 1;
    write_bytes(game / damaged, bytes);
  }
  const InstallReport r = install(m, /*verify=*/true);
  expect_installed(many, "b1");
  EXPECT_EQ(r.changed_files, 2u);

  std::vector<InstallProgress> checking;
  for (const auto& p : reports) {
    if (p.phase == "checking") checking.push_back(p);
  }
  // One report before the first file and one after each file: 41 for 40 files.
  ASSERT_EQ(checking.size(), m.files.size() + 1);
  uint64_t done = 0;
  for (size_t i = 0; i < checking.size(); ++i) {
    // Report i stands for the first i files. The byte counts begin 0, 3000, 6700, since the first
    // two files have 3,000 and 3,700 bytes.
    EXPECT_EQ(checking[i].files_done, i);
    EXPECT_EQ(checking[i].done_bytes, done);
    if (i < m.files.size()) done += m.files[i].size;
  }
}

TEST_F(InstallFixture, AStoppedRunResumesWithoutFetchingAnythingTwice) {
  const Manifest m1 = make_build(parts, "b1", v1);
  std::atomic<int> n{0};
  source.on_fetch = [&](const std::string&) {
    // Cancels from inside the third fetch. That fetch still returns its part, and others already
    // in flight may finish too, so the number fetched isn't exactly 3.
    if (++n == 3) control.cancel();
  };
  try {
    install(m1);
    FAIL() << "the run should stop";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<Cancelled>()) << e.text();
  }
  // No record and no game file may exist yet: a stopped first install must not look like an
  // installed build.
  EXPECT_FALSE(fs::exists(game / ".launcher/install.json"));
  EXPECT_FALSE(fs::exists(game / "data/big.pak"));
  const auto first = source.take_fetched();
  ASSERT_FALSE(first.empty());
  // Makes sure the stop left something to fetch, as the resume would otherwise prove nothing.
  ASSERT_LT(first.size(), chunk_keys(m1).size());

  // The update check's estimate counts what the stopped run left as held, as the next run does.
  const uint64_t estimate = bytes_to_download(read_install_index(game), m1, game);
  EXPECT_LT(estimate, distinct_chunk_bytes(m1));
  // The old control has been cancelled, so the second run gets its own.
  InstallControl fresh;
  source.on_fetch = nullptr;
  const InstallReport r = install_build(game, source, progress, m1, fresh, false);
  expect_installed(v1, "b1");
  EXPECT_EQ(r.downloaded_bytes, estimate);
  const auto second = source.fetched();
  for (const auto& k : second) {
    EXPECT_EQ(std::count(first.begin(), first.end(), k), 0) << k << " fetched twice";
  }
  // Together with the check above: no key is in both runs, and the two counts add up to the number
  // of distinct chunks, so nothing is fetched twice and nothing is left out.
  EXPECT_EQ(first.size() + second.size(), chunk_keys(m1).size());
}

TEST_F(InstallFixture, APartGoesStraightToItsFileAndOnlyAOneChunkFileGoesThroughTheStore) {
  const Manifest m = make_build(parts, "b1", v1, {"bin/run"});
  std::set<std::string> one_chunk;  // the hashes of files that are their one chunk
  for (const auto& f : m.files) {
    // One chunk alone doesn't qualify; its hash must also be the hash of the whole file.
    if (f.chunks.size() == 1 && f.chunks[0].hash == f.sha256) one_chunk.insert(f.sha256);
  }
  std::set<std::string> in_store;
  on_report = [&](const InstallProgress& p) {
    // The store may not exist yet when the first report comes, and iterating over a missing folder
    // would throw.
    if (p.phase != "downloading" || !fs::exists(game / ".launcher/chunks")) return;
    for (const auto& e : fs::directory_iterator(game / ".launcher/chunks")) {
      // A SHA-256 hash has 64 hex digits, so the cut drops a ".part" ending and leaves finished
      // names as they are.
      in_store.insert(e.path().filename().string().substr(0, 64));  // ".part" while written
    }
  };
  install(m);
  expect_installed(v1, "b1");
  // Without this the loop below would pass if the hook had never seen anything in the store.
  ASSERT_FALSE(in_store.empty());
  for (const auto& name : in_store) EXPECT_TRUE(one_chunk.contains(name)) << name;
}

// A power cut loses what was written but not flushed. The next run proves each chunk a staged
// copy still holds, fetches only what was lost, and ends exact.
TEST_F(InstallFixture, AResumeAfterLostWritesFetchesOnlyWhatWasLost) {
  const Manifest m1 = make_build(parts, "b1", v1);
  std::atomic<int> n{0};
  source.on_fetch = [&](const std::string&) {
    // Late enough for several chunks to have reached staging, so there is something to lose and
    // something to keep.
    if (++n == 20) control.cancel();
  };
  EXPECT_THROW(install(m1), Error);
  source.on_fetch = nullptr;
  const fs::path big = game / ".launcher/staging/data/big.pak";
  const fs::path text = game / ".launcher/staging/data/text.txt";
  ASSERT_TRUE(fs::exists(big));
  // The tail of one copy reads as zeros, the other copy lost every byte.
  std::string bytes = read_bytes(big);
  // Zeros everything from the middle on. The length stays, so the size of the staged copy says
  // nothing about the loss.
  std::fill(bytes.begin() + bytes.size() / 2, bytes.end(), '\0');
  write_bytes(big, bytes);
  // Whether this copy was begun before the stop depends on the order of the fetches, so it may be
  // missing.
  if (fs::exists(text)) fs::resize_file(text, 0);
  std::set<std::string> kept;
  uint64_t offset = 0;
  // Finds the surviving chunks without help from the engine: walks the manifest's chunk sizes
  // through the damaged copy and hashes each stretch. The bounds test keeps a chunk that passes
  // the end of the copy from being counted.
  for (const auto& c : m1.files[1].chunks) {  // data/big.pak
    if (offset + c.size <= bytes.size() &&
        sha256_hex(std::string_view(bytes).substr(offset, c.size)) == c.hash) {
      kept.insert(part_key(c.hash));
    }
    offset += c.size;
  }
  ASSERT_FALSE(kept.empty());
  source.take_fetched();

  const uint64_t estimate = bytes_to_download(read_install_index(game), m1, game);
  InstallControl fresh;
  const InstallReport r = install_build(game, source, progress, m1, fresh, false);
  expect_installed(v1, "b1");
  EXPECT_EQ(r.downloaded_bytes, estimate) << "the estimate counts only the chunks still held";
  const auto fetched = source.fetched();
  EXPECT_FALSE(fetched.empty()) << "what was lost is fetched again";
  // Checks one direction only: a surviving chunk may not be fetched again, while chunks of other
  // files may well be among the fetched ones.
  for (const auto& k : fetched) EXPECT_FALSE(kept.contains(k)) << k << " survived yet was fetched";
}

TEST_F(InstallFixture, AStopWhileAssemblingLeavesTheInstalledBuildAsItWas) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  // Kept as raw bytes, so even a rewrite of the record with the same meaning but another text
  // would be noticed.
  const std::string record = read_bytes(game / ".launcher/install.json");
  const Files files = v2();
  const Manifest m2 = make_build(parts, "b2", files);
  on_report = [&](const InstallProgress& p) {
    // By the first "assembling" report the downloads are over, so the run stops with everything
    // fetched but nothing swapped in.
    if (p.phase == "assembling") control.cancel();
  };
  EXPECT_THROW(install(m2), Error);
  EXPECT_EQ(read_bytes(game / ".launcher/install.json"), record);
  expect_installed_files(v1);
  // Holds the keys of the b1 install as well as those of the stopped update, so the resumed run
  // may repeat none of either.
  const auto first = source.take_fetched();

  on_report = nullptr;
  InstallControl fresh;
  install_build(game, source, progress, m2, fresh, false);
  expect_installed(files, "b2");
  for (const auto& k : source.fetched()) {
    EXPECT_EQ(std::count(first.begin(), first.end(), k), 0) << k << " fetched twice";
  }
}

TEST_F(InstallFixture, StagingLeftByAFailedRunIsClearedFirst) {
  const Manifest m1 = make_build(parts, "b1", v1);
  install(m1);
  // A staged copy of a file this run will not make, of another length.
  write_bytes(game / ".launcher/staging/data/text.txt", "stale");
  // Belongs to no build at all; if it were still in staging it must neither reach the game folder
  // nor keep staging from being removed.
  write_bytes(game / ".launcher/staging/junk/left.bin", random_bytes(10'000, 5));
  const Files files = v2();
  install(make_build(parts, "b2", files));
  expect_installed(files, "b2");
  // The update keeps data/text.txt, so the record must still give its 250,000 bytes and not the 5
  // of the stale copy.
  EXPECT_EQ(read_install_index(game).files.at("data/text.txt").size,
            files.at("data/text.txt").size());
}

// Every way a part can be bad ends the run with Corrupt "a downloaded part"; the good parts are
// stored all the same, and the next run fetches only the bad one.
TEST_F(InstallFixture, BadPartsFailTheRunAndOnlyTheyAreFetchedAgain) {
  Files many;
  // Each file has its own seed, so no two share a chunk and every file stands for one part.
  for (int i = 0; i < 20; ++i) many[fmt::format("f{:02}", i)] = random_bytes(3000, 100 + i);
  const Manifest m = make_build(parts, "b1", many);
  const std::string& hash = m.files[7].chunks[0].hash;
  const std::string key = part_key(hash);
  const std::string bytes = many.at("f07");
  // A correct part for comparison; the second case cuts 5 bytes off its end.
  const std::string frame = zstd_frame(bytes);
  const struct {
    const char* name;
    std::string body;
  } bad[] = {
      {"not zstd", "plain text"},
      {"cut off inside its frame", frame.substr(0, frame.size() - 5)},
      {"one byte more than the chunk", zstd_frame(bytes + "x")},
      {"other bytes of the same length", zstd_frame(random_bytes(3000, 9))},
  };
  for (const auto& c : bad) {
    // With an empty folder each case has to fetch all 20 parts again, which the count below
    // depends on.
    fs::remove_all(game);
    source.take_fetched();
    source.replaced[key] = c.body;
    try {
      install(m);
      // Records the failure and goes on, so the remaining bad bodies are tried as well.
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(is_corrupt_part(e)) << c.name << ": " << e.text();
    }
    // One bad part doesn't keep the others from being fetched, and it isn't asked for a second
    // time within the run.
    EXPECT_EQ(source.take_fetched().size(), 20u) << c.name;
    for (const auto& f : m.files) {
      // The 19 good chunks must be in the store, and the bad one must not: a later run would
      // otherwise take it as already held.
      EXPECT_EQ(fs::exists(game / ".launcher/chunks" / f.chunks[0].hash), f.path != "f07")
          << c.name << " " << f.path;
    }
  }
  // Two frames one after the other are one good part.
  source.replaced[key] = zstd_frame(bytes.substr(0, 1000)) + zstd_frame(bytes.substr(1000));
  install(m);
  EXPECT_EQ(source.fetched(), std::vector<std::string>{key});
  expect_installed(many, "b1");
}

TEST_F(InstallFixture, NeverMoreThanEightFetchesAndTheLimitHolds) {
  Files many;
  for (int i = 0; i < 24; ++i) many[fmt::format("f{:02}", i)] = random_bytes(4000, 200 + i);
  const Manifest m = make_build(parts, "b1", many);
  // Keeps each fetch open long enough for others to overlap with it, so the limit is really
  // reached.
  source.delay = 20ms;
  install(m);
  // Equality checks both sides: all eight places are used and a ninth is never taken.
  EXPECT_EQ(source.max_in_flight(), 8);

  // 24 parts of 4,000 bytes at 160,000 bytes per second take at least 0.6 s.
  fs::remove_all(game);
  source.delay = 0ms;
  control.set_bandwidth_limit(160'000);
  const auto start = std::chrono::steady_clock::now();
  install(m);
  // Allows 10 ms less than the computed 96,000 / 160,000 = 0.6 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 590ms);
  uint64_t rate = 0;
  for (const auto& r : reports) {
    // Overwritten by each report, so the rate of the last "downloading" report remains, the one
    // measured over the longest time.
    if (r.phase == "downloading") rate = r.bytes_per_second;
  }
  EXPECT_GT(rate, 120'000u);
  // Leaves 1,000 bytes per second above the limit for rounding.
  EXPECT_LE(rate, 161'000u);
}

}  // namespace
}  // namespace kvr
