/*
 * Checks the last two steps of an install. assemble_files builds each file in a staging folder
 * from chunks found on disk, in the chunk store or inside old files, fetches a chunk again when
 * its local copy is missing or bad, and checks the finished file's hash. finish_install then swaps
 * staged files into the game folder, moves what they displace to .launcher/previous and writes the
 * install index. PhaseRecorder supplies the fake source, the collected progress reports and the
 * running download total that both fixtures share with the tested code.
 */
#include "core/install/assemble.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/install/install_folder.hpp"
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

// Holds one file of three chunks and the places where each chunk can be found. The source can
// serve them all too, so a test sees from the fetch list whether the local copies were used.
struct AssembleFixture : ::testing::Test, testing::PhaseRecorder {
  TempDir dir;
  std::vector<std::string> bytes;  // three chunks of one file
  ManifestFile file;
  ChunkPlaces places;

  void SetUp() override {
    // SetUp is also called by hand in the middle of a test, so it has to empty what it fills.
    bytes.clear();
    file = {};
    places.clear();
    for (int i = 0; i < 3; ++i) bytes.push_back(random_bytes(1000 + 500 * i, 10 + i));
    file.path = "data/file.bin";
    std::string whole;
    for (const auto& b : bytes) {
      file.chunks.push_back({sha256_hex(b), b.size()});
      // The source serves packed frames under the part key, while the hash and size in the
      // manifest describe the unpacked chunk.
      source.bodies[part_key(sha256_hex(b))] = zstd_frame(b);
      whole += b;
    }
    file.size = whole.size();
    file.sha256 = sha256_hex(whole);
    // The first chunk lies at offset 7 of an old file, the others in the store.
    write_bytes(dir / "old.bin", "1234567" + bytes[0] + "tail");
    // The old file starts with seven other bytes and has a tail, so a read with a wrong offset or
    // length would not match the chunk's hash.
    places[hash(0)] = FileRange{dir / "old.bin", 7, bytes[0].size()};
    for (int i : {1, 2}) {
      write_bytes(dir / "chunks" / hash(i), bytes[i]);
      places[hash(i)] = StoreFile{dir / "chunks" / hash(i)};
    }
  }
  const std::string& hash(int i) const { return file.chunks[i].hash; }
  void assemble(const std::vector<const ManifestFile*>& files,
                const std::unordered_set<std::string>& patched = {}) {
    assemble_files(phase(), files, patched, places, dir / "staging");
  }
  fs::path staged() const { return dir / "staging/data/file.bin"; }
  std::string whole() const { return bytes[0] + bytes[1] + bytes[2]; }
};

TEST_F(AssembleFixture, BuildsTheFileFromPlacesOnDiskWithoutFetching) {
  run_total = 40;
  assemble({&file});
  // Compared inside EXPECT_TRUE so that a failure does not print kilobytes of binary data.
  EXPECT_TRUE(read_bytes(staged()) == whole());
  EXPECT_TRUE(source.fetched().empty());
  // One report per chunk with a running sum: chunks of 1000, 1500 and 2000 bytes give 1000, 2500
  // and 4500. The 40 bytes counted before this phase are passed through unchanged, as nothing is
  // fetched.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].phase, "assembling");
  EXPECT_EQ(reports[0].done_bytes, bytes[0].size());
  EXPECT_EQ(reports[2].done_bytes, file.size);
  EXPECT_EQ(reports[2].total_bytes, file.size);
  EXPECT_EQ(reports[2].downloaded_bytes, 40u);
}

TEST_F(AssembleFixture, BadLocalCopiesAreFetchedAgain) {
  // The corrupt copy keeps its length and differs in content; the longer one begins with the right
  // bytes. The shortened old file ends at offset 7, just where the chunk should begin. A bad file
  // in the store is deleted, while an old file belongs to the game and carries no such
  // expectation.
  const struct {
    const char* name;
    std::function<void()> spoil;
    int fetched;  // the chunk that must be fetched again
    bool store_file_removed;
  } cases[] = {
      {"a corrupt store file",
       [&] { write_bytes(dir / "chunks" / hash(1), "x" + bytes[1].substr(1)); }, 1, true},
      {"a store file one byte longer",
       [&] { write_bytes(dir / "chunks" / hash(2), bytes[2] + "!"); }, 2, true},
      {"a missing store file", [&] { fs::remove(dir / "chunks" / hash(1)); }, 1, false},
      {"an old file shortened since indexing", [&] { write_bytes(dir / "old.bin", "1234567"); }, 0,
       false},
  };
  for (const auto& c : cases) {
    // Restores the places and local copies the previous case spoiled. The staging folder is kept,
    // so the file must also be rebuilt over an existing one.
    SetUp();
    c.spoil();
    run_total = 0;
    // The fetch list grows over the whole test, so only the entries after this position belong to
    // the current case.
    const size_t before = source.fetched().size();
    assemble({&file});
    EXPECT_TRUE(read_bytes(staged()) == whole()) << c.name;
    const auto fetched = source.fetched();
    EXPECT_EQ(std::vector<std::string>(fetched.begin() + before, fetched.end()),
              std::vector<std::string>{part_key(hash(c.fetched))})
        << c.name;
    // The download total grows by the unpacked size of the chunk, not by the size of the frame
    // that was served.
    EXPECT_EQ(run_total, bytes[c.fetched].size()) << c.name;
    if (c.store_file_removed) {
      EXPECT_FALSE(fs::exists(dir / "chunks" / hash(c.fetched))) << c.name;
    }
  }
}

TEST_F(AssembleFixture, AFileThatDoesNotCheckOutIsCorruptAndStaysStaged) {
  // Copied before the hash is changed, so this file is good and would be built if the run went on
  // after the first one.
  ManifestFile other = file;
  other.path = "other.bin";
  file.sha256 = sha256_hex("something else");
  try {
    assemble({&file, &other});
    FAIL();
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<Corrupt>());
    EXPECT_EQ(e.find<Corrupt>()->what, "data/file.bin");
    EXPECT_EQ(e.text(), "data/file.bin did not check out");
  }
  EXPECT_TRUE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(dir / "staging/other.bin")) << "the run ends at the first bad file";
}

TEST_F(AssembleFixture, ManyFilesAtOnceReportInStepsAndFailAtTheFirstBadFileInOrder) {
  // Files made side by side: the reports still only grow, one chunk at a time, to the total; a
  // failure names the first bad file in order, and nothing after it stays staged.
  std::vector<ManifestFile> files(24, file);
  // A slow report, so that every worker has a file under way when another one fails.
  progress = [this](InstallProgress p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The callback appends without a lock, so it relies on progress calls coming one at a time
    // even though files are built side by side.
    reports.push_back(std::move(p));
  };
  // The list points into files, so that vector must not grow or move while the list is in use.
  std::vector<const ManifestFile*> order;
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].path = fmt::format("f/{:02}.bin", i);
    order.push_back(&files[i]);
  }
  assemble(order);
  // 24 files of 3 chunks make 72 reports. The strict comparison below also rules out two reports
  // with the same sum.
  ASSERT_EQ(reports.size(), 3 * files.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].done_bytes, i == 0 ? 0 : reports[i - 1].done_bytes);
  }
  EXPECT_EQ(reports.back().done_bytes, files.size() * file.size);
  for (const auto& f : files) EXPECT_TRUE(read_bytes(dir / "staging" / f.path) == whole());

  // Without this, the good files of the first run would still be there and the check at the end
  // could not tell what the second run left.
  fs::remove_all(dir / "staging");
  // Two bad files, so that a worker may reach number 17 before number 9 is known to be bad. The
  // error must name 9 in either case.
  for (size_t bad : {9, 17}) files[bad].sha256 = sha256_hex("not it");
  try {
    assemble(order);
    FAIL();
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<Corrupt>()) << e.text();
    EXPECT_EQ(e.find<Corrupt>()->what, "f/09.bin");
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // Files 0 to 9 remain, the bad one included, and 10 to 23 must be gone even if a worker had
    // already finished some of them.
    EXPECT_EQ(fs::exists(dir / "staging" / files[i].path), i <= 9) << files[i].path;
  }
}

TEST_F(AssembleFixture, SkipsPatchedFilesAndPassesFetchErrorsOn) {
  // A path in the patched set is left out entirely: no staged file and no report.
  assemble({&file}, {"data/file.bin"});
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_TRUE(reports.empty());

  // Chunk 2 now has no local place and the source has no bodies, so the fetch fails and its own
  // error text must reach the caller. The other two chunks are still on disk.
  places.erase(hash(2));
  source.bodies.clear();
  try {
    assemble({&file});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no such part " + part_key(hash(2)));
  }
  control.cancel();
  EXPECT_THROW(assemble({&file}), Error);
}

TEST_F(AssembleFixture, ALargeFileGoesThroughTheBufferIntact) {
  // Chunks of 3 MiB each cross the 1 MiB buffer; small ones fill it between them.
  bytes = {random_bytes(3 << 20, 1), "tiny", random_bytes(3 << 20, 2), random_bytes(700'000, 3)};
  // Replaces what SetUp prepared. The new chunks are not added to the source, so they must all
  // come from the store. The total is 6,991,460 bytes: two chunks of 3 MiB, 4 bytes and 700,000
  // bytes.
  file.chunks.clear();
  places.clear();
  std::string whole;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const std::string h = sha256_hex(bytes[i]);
    file.chunks.push_back({h, bytes[i].size()});
    write_bytes(dir / "chunks" / h, bytes[i]);
    places[h] = StoreFile{dir / "chunks" / h};
    whole += bytes[i];
  }
  file.size = whole.size();
  file.sha256 = sha256_hex(whole);
  assemble({&file});
  EXPECT_TRUE(read_bytes(staged()) == whole);
}

}  // namespace
}  // namespace kvr

namespace kvr {
namespace {

// A game folder in the middle of an update: run.sh is outdated, same.txt is current, gone.txt is
// not in the manifest, and .launcher still holds an earlier update's previous folder and a stored
// chunk.
struct FinishFixture : ::testing::Test, testing::PhaseRecorder {
  TempDir dir;
  // Initialised from dir, so it must be declared after it; members are also destroyed in reverse
  // order, which ends this one before the folder goes.
  testing::ScopedDataDir data{dir / "data"};
  fs::path game = dir / "game";
  Manifest manifest;

  void SetUp() override {
    manifest.build = "b2";
    // The last value marks run.sh as the file that must be executable after finishing.
    manifest.files = {{"run.sh", 4, sha256_hex("new!"), {}, {}, true},
                      {"same.txt", 4, sha256_hex("same"), {}, {}, false}};
    write_bytes(game / "run.sh", "old");
    write_bytes(game / "same.txt", "same");
    write_bytes(game / "gone.txt", "gone");
    write_bytes(game / ".launcher/previous/from-before.txt", "earlier update");
    write_bytes(game / ".launcher/chunks" / std::string(64, 'a'), "chunk");
  }
  // fix lists the manifest entries whose new content waits in staging, and remove lists paths to
  // take away. The result tells whether files were changed.
  bool finish(const std::vector<const ManifestFile*>& fix, const std::vector<std::string>& remove) {
    return finish_install(phase(), game, manifest, fix, remove, InstallIndex{}, false);
  }
};

TEST_F(FinishFixture, AnUpdateSwapsInTheStagedFilesAndKeepsOnlyWhatItDisplaced) {
  write_bytes(game / ".launcher/staging/run.sh", "new!");
  run_total = 77;
  EXPECT_TRUE(finish({&manifest.files[0]}, {"gone.txt"}));

  EXPECT_EQ(read_bytes(game / "run.sh"), "new!");
  EXPECT_NE(fs::status(game / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(game / "gone.txt"));
  EXPECT_EQ(read_bytes(game / ".launcher/previous/run.sh"), "old");
  EXPECT_EQ(read_bytes(game / ".launcher/previous/gone.txt"), "gone");
  // The previous folder is emptied before the swap fills it, so it holds the files of one update
  // and not a mix of several.
  EXPECT_FALSE(fs::exists(game / ".launcher/previous/from-before.txt"));
  EXPECT_FALSE(fs::exists(game / ".launcher/chunks"));
  EXPECT_FALSE(fs::exists(game / ".launcher/staging"));
  // The journal, the staging folder and the chunk store serve only the running update, so none of
  // them may outlast a successful finish.
  EXPECT_FALSE(fs::exists(game / ".launcher/swap-journal.json"));

  const InstallIndex index = read_install_index(game);
  EXPECT_EQ(index.build, "b2");
  EXPECT_EQ(index.manifest, manifest);
  ASSERT_EQ(index.files.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((game / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(index.files.at("run.sh").size, 4u);
  // The index keeps the modification time in nanoseconds, seconds times 1,000,000,000 plus the
  // rest, so it has to be taken from the file as it lies after the swap.
  EXPECT_TRUE(index.files.at("run.sh").mtime ==
              json::Int128(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(index.files.at("same.txt").sha256, sha256_hex("same"));

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (InstallProgress{"finishing", "b2", 1, 1, 2, 2, 0, 77,
                                         std::string(phase_label(InstallPhase::Finishing))}));
}

TEST_F(FinishFixture, AnUpdateThatOnlyRemovesAFileStillGoesThroughTheJournal) {
  // run.sh gets its new content first, so the removal is the only change left and fix can be
  // empty.
  write_bytes(game / "run.sh", "new!");
  EXPECT_TRUE(finish({}, {"gone.txt"}));
  EXPECT_EQ(read_bytes(game / ".launcher/previous/gone.txt"), "gone");
  EXPECT_FALSE(fs::exists(game / "gone.txt"));
  EXPECT_EQ(read_install_index(game).build, "b2");
}

TEST_F(FinishFixture, NothingToChangeWritesTheRecordAndLeavesPreviousAlone) {
  write_bytes(game / "run.sh", "new!");
  // The result is false, yet the finish still does its other work: it writes the index, sets the
  // execute bit and removes the chunk store. Since nothing is displaced, the previous folder keeps
  // the earlier update's files.
  EXPECT_FALSE(finish({}, {}));
  EXPECT_EQ(read_install_index(game).files.size(), 2u);
  EXPECT_EQ(read_bytes(game / ".launcher/previous/from-before.txt"), "earlier update");
  EXPECT_NE(fs::status(game / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(game / ".launcher/chunks"));
}

TEST_F(FinishFixture, AFileThatCannotBeExaminedFailsBeforeAnyJournal) {
  // The manifest still lists same.txt, and its size and time are needed for the index, so
  // examining it fails.
  fs::remove(game / "same.txt");
  write_bytes(game / ".launcher/staging/run.sh", "new!");
  try {
    finish({&manifest.files[0]}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<SystemError>()) << e.text();
  }
  EXPECT_FALSE(fs::exists(game / ".launcher/swap-journal.json"));
  // The staged run.sh was ready, but the failure comes before the first file is moved, so the old
  // version is still in place and there is no half-done swap to recover.
  EXPECT_EQ(read_bytes(game / "run.sh"), "old");
}

}  // namespace
}  // namespace kvr
