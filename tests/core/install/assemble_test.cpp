#include "core/install/assemble.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/install/manifest.hpp"
#include "tests/core/install/fake_source.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/install/zstd_helpers.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using testing::FakeSource;
using testing::random_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::zstd_frame;

struct AssembleFixture : ::testing::Test {
  TempDir dir;
  FakeSource source;
  InstallControl control;
  std::atomic<uint64_t> run_total{0};
  std::vector<InstallProgress> reports;
  ProgressCallback progress = [this](InstallProgress p) { reports.push_back(std::move(p)); };
  std::vector<std::string> bytes;  // three chunks of one file
  ManifestFile file;
  ChunkPlaces places;

  void SetUp() override {
    bytes.clear();
    file = {};
    places.clear();
    for (int i = 0; i < 3; ++i) bytes.push_back(random_bytes(1000 + 500 * i, 10 + i));
    file.path = "data/file.bin";
    std::string whole;
    for (const auto& b : bytes) {
      file.chunks.push_back({sha256_hex(b), b.size()});
      source.bodies[part_key(sha256_hex(b))] = zstd_frame(b);
      whole += b;
    }
    file.size = whole.size();
    file.sha256 = sha256_hex(whole);
    // The first chunk lies at offset 7 of an old file, the others in the store.
    write_bytes(dir / "old.bin", "1234567" + bytes[0] + "tail");
    places[hash(0)] = FileRange{dir / "old.bin", 7, bytes[0].size()};
    for (int i : {1, 2}) {
      write_bytes(dir / "chunks" / hash(i), bytes[i]);
      places[hash(i)] = StoreFile{dir / "chunks" / hash(i)};
    }
  }
  const std::string& hash(int i) const { return file.chunks[i].hash; }
  void assemble(const std::vector<const ManifestFile*>& files,
                const std::unordered_set<std::string>& patched = {}) {
    assemble_files({source, control, progress, "b2", run_total}, files, patched, places,
                   dir / "staging");
  }
  fs::path staged() const { return dir / "staging/data/file.bin"; }
  std::string whole() const { return bytes[0] + bytes[1] + bytes[2]; }
};

TEST_F(AssembleFixture, BuildsTheFileFromPlacesOnDiskWithoutFetching) {
  run_total = 40;
  assemble({&file});
  EXPECT_TRUE(read_bytes(staged()) == whole());
  EXPECT_TRUE(source.fetched().empty());
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].phase, "assembling");
  EXPECT_EQ(reports[0].done_bytes, bytes[0].size());
  EXPECT_EQ(reports[2].done_bytes, file.size);
  EXPECT_EQ(reports[2].total_bytes, file.size);
  EXPECT_EQ(reports[2].downloaded_bytes, 40u);
}

TEST_F(AssembleFixture, BadLocalCopiesAreFetchedAgain) {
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
    SetUp();
    c.spoil();
    run_total = 0;
    const size_t before = source.fetched().size();
    assemble({&file});
    EXPECT_TRUE(read_bytes(staged()) == whole()) << c.name;
    const auto fetched = source.fetched();
    EXPECT_EQ(std::vector<std::string>(fetched.begin() + before, fetched.end()),
              std::vector<std::string>{part_key(hash(c.fetched))})
        << c.name;
    EXPECT_EQ(run_total, bytes[c.fetched].size()) << c.name;
    if (c.store_file_removed) {
      EXPECT_FALSE(fs::exists(dir / "chunks" / hash(c.fetched))) << c.name;
    }
  }
}

TEST_F(AssembleFixture, AFileThatDoesNotCheckOutIsCorruptAndStaysStaged) {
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

TEST_F(AssembleFixture, SkipsPatchedFilesAndPassesFetchErrorsOn) {
  assemble({&file}, {"data/file.bin"});
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_TRUE(reports.empty());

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
