/*
 * Runs the first three steps of an install, start_run, check_files and index_chunks in that order,
 * on a temporary folder and checks what they leave in the InstallRun and which progress reports
 * they send. A test first lays out files, a record of the installed build or a chunk store, then
 * calls run_front and reads matching_paths, files_to_fix, paths_to_remove and chunk_places. The
 * fixture's callback stores the reports under a mutex, because some tests run the install on a
 * second thread and look at the reports meanwhile. Pause and stop go through the fixture's one
 * InstallControl, and the part source throws on every fetch.
 */
#include "core/install/install_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/fastcdc.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

using namespace std::chrono_literals;
using testing::random_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr uint64_t kMiB = 1024 * 1024;

// Stands in where a run needs a source of parts. A step that asked for a part would get an
// exception naming the key, so the front half has to manage with what is on disk.
class NoParts : public PartSource {
 public:
  std::string fetch_part(const std::string& key) override { throw message_error("no part " + key); }
};

// A manifest file for these bytes, cut as the launcher cuts.
ManifestFile file_of(std::string path, std::string_view bytes) {
  ManifestFile f;
  f.path = std::move(path);
  f.size = bytes.size();
  f.sha256 = sha256_hex(bytes);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Each chunk is hashed over its own slice of the bytes, while f.sha256 covers the whole. An edit
  // to the contents therefore changes the file hash and the hashes of the chunks it touches.
  for (const Chunk& c : chunk_buffer({data, bytes.size()})) {
    f.chunks.push_back({sha256_hex(bytes.substr(c.offset, c.length)), c.length});
  }
  return f;
}

// Fills only the format, version, build and files; commit, flavour and created keep their
// defaults. The manifest goes straight to the run, so no signature or path check stands in
// between.
Manifest manifest_of(std::string build, std::vector<ManifestFile> files) {
  Manifest m;
  m.format = "kvr-manifest";
  m.v = 1;
  m.build = std::move(build);
  m.files = std::move(files);
  return m;
}

// What a record says of a file as it is on disk now.
IndexedFile indexed(const fs::path& place, std::string sha) {
  struct stat st;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only in
  // functions returning void. The hash is the caller's word and is not computed from the file,
  // which lets a record disagree with the disk.
  EXPECT_EQ(::stat(place.c_str(), &st), 0) << place;
  return IndexedFile{.size = uint64_t(st.st_size), .mtime = modification_time(st), .sha256 = sha};
}

void set_mtime(const fs::path& place, const struct timespec& when) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, place.c_str(), times, 0), 0);
}

// The part of an InstallProgress that is the same on every run of a test, in a form that can be
// compared as a whole list. The operator<< below is in the same namespace, so that gtest finds it
// and prints a mismatch as, say, checking(10, 60, 1, 3).
struct Report {
  std::string phase;
  uint64_t done, total, files_done, files_total;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << r.phase << "(" << r.done << ", " << r.total << ", " << r.files_done << ", "
             << r.files_total << ")";
}

// An install folder, a recording callback and a way to run the front half of a run (start,
// checking, indexing). The launcher log goes to a data folder of the test's own.
class FrontHalf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer hold afterwards. An empty optional means the variable was not set, which TearDown
    // restores with unsetenv and not with an empty value.
    if (const char* old = std::getenv("KVR_DATA_DIR")) saved_data_dir_ = old;
    ::setenv("KVR_DATA_DIR", (tmp_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (saved_data_dir_) {
      ::setenv("KVR_DATA_DIR", saved_data_dir_->c_str(), 1);
    } else {
      ::unsetenv("KVR_DATA_DIR");
    }
  }

  fs::path dir() const { return tmp_ / "game"; }
  // Goes through install_file_path like the code under test, so that a test writes and looks where
  // the run does.
  fs::path place(std::string_view path) const { return install_file_path(dir(), path); }

  void install(const ManifestFile& f, std::string_view bytes) { write_bytes(place(f.path), bytes); }

  // Writes the record of `old` as installed, with entries for the files on disk.
  void record_installed(const Manifest& old) {
    InstallIndex index;
    index.build = old.build;
    index.manifest = old;
    for (const ManifestFile& f : old.files) {
      // A file that is not on disk gets no index entry but stays in the recorded manifest. A test
      // can thus record a build without installing any of it, as PathsToRemoveKeepTheRecordOrder
      // does.
      if (fs::exists(place(f.path))) index.files[f.path] = indexed(place(f.path), f.sha256);
    }
    write_install_index(dir(), index);
  }

  // Each step works on the state the one before left in the run, so the order is fixed, and an
  // exception from any of them reaches the test. The entries of files_to_fix point into `m`: a
  // test that reads them must keep its manifest alive, and those that pass a temporary one look
  // only at chunk_places.
  std::unique_ptr<InstallRun> run_front(const Manifest& m, bool verify = false) {
    auto run = std::make_unique<InstallRun>(dir(), parts_, callback_, m, control_, verify);
    start_run(*run);
    check_files(*run);
    index_chunks(*run);
    return run;
  }

  std::vector<Report> reports() {
    // Copies under the lock, since a run on another thread may be adding a report at this moment.
    std::lock_guard lock(mutex_);
    std::vector<Report> out;
    for (const InstallProgress& p : got_) {
      out.push_back({p.phase, p.done_bytes, p.total_bytes, p.files_done, p.files_total});
    }
    return out;
  }
  std::vector<Report> reports_of(std::string_view phase) {
    std::vector<Report> out;
    for (const Report& r : reports()) {
      if (r.phase == phase) out.push_back(r);
    }
    return out;
  }

  TempDir tmp_;
  std::optional<std::string> saved_data_dir_;
  NoParts parts_;
  InstallControl control_;
  std::mutex mutex_;
  std::vector<InstallProgress> got_;
  // A test's hook for acting at a chosen point of a run, such as removing a file or asking for a
  // stop. It is read without the lock, so it has to be set before the run starts.
  std::function<void(const InstallProgress&)> on_report_;
  ProgressCallback callback_ = [this](InstallProgress p) {
    {
      std::lock_guard lock(mutex_);
      got_.push_back(p);
    }
    // Called after the lock is released. std::mutex is not recursive, so a hook that called
    // reports() with the lock still held would block itself.
    if (on_report_) on_report_(p);
  };
};

// Gives null both for a hash without a place and for one placed in the chunk store. A non-null
// result therefore also says that the chunk is to be read out of an installed file.
const FileRange* range_of(const InstallRun& run, const std::string& hash) {
  const auto it = run.chunk_places.find(hash);
  return it == run.chunk_places.end() ? nullptr : std::get_if<FileRange>(&it->second);
}

TEST_F(FrontHalf, FirstInstallIntoAnEmptyFolder) {
  const Manifest m =
      manifest_of("b1", {file_of("a", std::string(10, 'a')), file_of("sub/b", std::string(20, 'b')),
                         file_of("c", std::string(30, 'c'))});
  const auto run = run_front(m);
  // The total is 10 + 20 + 30 = 60 bytes. One report opens the check and one follows each file, so
  // the done bytes run 0, 10, 30, 60; missing files count as checked too. With nothing to scan,
  // indexing sends its opening report alone.
  EXPECT_EQ(reports(), (std::vector<Report>{{"checking", 0, 60, 0, 3},
                                            {"checking", 10, 60, 1, 3},
                                            {"checking", 30, 60, 2, 3},
                                            {"checking", 60, 60, 3, 3},
                                            {"indexing", 0, 0, 0, 0}}));
  for (const InstallProgress& p : got_) {
    EXPECT_EQ(p.build, "b1");
    EXPECT_EQ(p.downloaded_bytes, 0u);
    EXPECT_EQ(p.bytes_per_second, 0u);
  }
  EXPECT_TRUE(run->matching_paths.empty());
  ASSERT_EQ(run->files_to_fix.size(), 3u);
  // Compares addresses, not contents: the entries are the manifest's own files, in manifest order.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(run->files_to_fix[i], &m.files[i]);
  EXPECT_TRUE(run->paths_to_remove.empty());
  EXPECT_EQ(run->needed_chunks.size(), 3u);
  EXPECT_TRUE(run->chunk_places.empty());
  EXPECT_TRUE(fs::is_directory(chunk_store_dir(dir())));
  EXPECT_TRUE(fs::is_empty(chunk_store_dir(dir())));
  // Nothing outside ".launcher" was made.
  for (const auto& e : fs::directory_iterator(dir())) EXPECT_EQ(e.path().filename(), ".launcher");
}

TEST_F(FrontHalf, TheRecordIsTrustedUnlessVerifying) {
  const std::string a = "the installed contents";
  const std::string b = "bytes that were touched";
  const ManifestFile fa = file_of("a", a);
  const ManifestFile fb = file_of("b", b);
  const Manifest m = manifest_of("b1", {fa, fb});
  install(fa, a);
  install(fb, b);
  record_installed(m);
  // b's content changes behind the launcher's back, its length and time put back.
  struct stat st;
  ASSERT_EQ(::stat(place("b").c_str(), &st), 0);
  write_bytes(place("b"), std::string(b.size(), 'X'));
  set_mtime(place("b"), st.st_mtim);

  auto run = run_front(m);
  EXPECT_EQ(run->matching_paths, (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_TRUE(run->files_to_fix.empty());

  got_.clear();
  // With verify the contents of "b" are hashed although its record entry agrees with the disk, so
  // the same folder now gives one file to fix.
  run = run_front(m, /*verify=*/true);
  EXPECT_EQ(run->matching_paths, (std::unordered_set<std::string>{"a"}));
  ASSERT_EQ(run->files_to_fix.size(), 1u);
  EXPECT_EQ(run->files_to_fix[0]->path, "b");
}

// Three files leave the record in three ways. "a" has only a new time, so it is hashed and found
// to match; "b" is one byte too long; "c" is gone. The last two land in files_to_fix in manifest
// order.
TEST_F(FrontHalf, CheckingComparesLengthTimeAndHash) {
  const std::string a = "same content, new time";
  const std::string b = "one byte longer on disk";
  const std::string c = "recorded but gone";
  const ManifestFile fa = file_of("a", a);
  const ManifestFile fb = file_of("b", b);
  const ManifestFile fc = file_of("c", c);
  const Manifest m = manifest_of("b1", {fa, fb, fc});
  install(fa, a);
  install(fb, b);
  install(fc, c);
  record_installed(m);
  set_mtime(place("a"), {.tv_sec = 1'000'000'000, .tv_nsec = 5});
  write_bytes(place("b"), b + "!");
  fs::remove(place("c"));

  const auto run = run_front(m);
  EXPECT_EQ(run->matching_paths, (std::unordered_set<std::string>{"a"}));
  // The hashed file's entry is refreshed with its time on disk.
  EXPECT_EQ(run->record.files.at("a").mtime, json::Int128{1'000'000'000} * 1'000'000'000 + 5);
  EXPECT_EQ(run->record.files.at("a").sha256, fa.sha256);
  ASSERT_EQ(run->files_to_fix.size(), 2u);
  EXPECT_EQ(run->files_to_fix[0]->path, "b");
  EXPECT_EQ(run->files_to_fix[1]->path, "c");
}

TEST_F(FrontHalf, AFileThatCannotBeReadIsReplacedNotFatal) {
  // A folder where a file should be has a length but no readable content; a pipe would block a
  // read for ever. Neither may end the run: they are replaced like any mismatch.
  fs::create_directories(place("folder"));
  struct stat st;
  ASSERT_EQ(::stat(place("folder").c_str(), &st), 0);
  // The manifest size is set to what stat gives for the folder, so a comparison of lengths cannot
  // turn it down and the run has to cope with the failed read. The empty "pipe" entry does the
  // same for the pipe, whose length is 0.
  ManifestFile folder = file_of("folder", std::string(size_t(st.st_size), 'x'));
  ASSERT_EQ(::mkfifo(place("pipe").c_str(), 0600), 0);
  const ManifestFile pipe = file_of("pipe", "");
  std::vector<ManifestFile> files = {folder, pipe};
  const std::string locked = "no permission to read";
  // Root may read a file whatever its permission bits say, so this case would show nothing there.
  if (::geteuid() != 0) {
    files.push_back(file_of("locked", locked));
    install(files.back(), locked);
    fs::permissions(place("locked"), fs::perms::none);
  }
  // Even for root: a regular file of length 0 whose read fails (the process's memory at
  // address 0).
  if (::access("/proc/self/mem", R_OK) == 0) {
    fs::create_symlink("/proc/self/mem", place("unreadable"));
    files.push_back(file_of("unreadable", ""));
  }
  const Manifest m = manifest_of("b1", files);

  // The run goes to a second thread so that a read blocked on the pipe shows up as a timeout after
  // 10 s with a message, and done.get() passes on an exception if the run threw one.
  auto done = std::async(std::launch::async, [&] { return run_front(m, /*verify=*/true); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "blocked on a pipe";
  const auto run = done.get();
  EXPECT_TRUE(run->matching_paths.empty());
  EXPECT_EQ(run->files_to_fix.size(), files.size());
}

TEST_F(FrontHalf, PathsToRemoveKeepTheRecordOrder) {
  const Manifest old = manifest_of(
      "b1", {file_of("x", "1"), file_of("keep", "2"), file_of("y", "3"), file_of("z", "4")});
  // None of these files is on disk, so the removal list can come only from the recorded manifest.
  // Taking "keep" out of x, keep, y, z leaves x, y, z; "new" is not in the record and plays no
  // part.
  record_installed(old);
  const Manifest m = manifest_of("b2", {file_of("new", "5"), file_of("keep", "2")});
  const auto run = run_front(m);
  EXPECT_EQ(run->paths_to_remove, (std::vector<std::string>{"x", "y", "z"}));
}

// Chunks laid out by hand: an old file of chunks 5, 7 and 9 bytes, each its own hash.
struct HandMade {
  std::string bytes;
  std::vector<std::string> pieces;
  ManifestFile file;
};

// The pieces become the chunks as given, without the content-based cutting of file_of, so the
// offsets are known beforehand: 5, 7 and 9 bytes start at 0, 5 and 12. A scan cuts the disk file
// by its own rule, so it can find such a piece only where its cut gives the same bytes.
HandMade hand_made(std::string path, std::vector<std::string> pieces) {
  HandMade h;
  h.pieces = pieces;
  h.file.path = std::move(path);
  for (const std::string& p : pieces) {
    h.bytes += p;
    h.file.chunks.push_back({sha256_hex(p), p.size()});
  }
  h.file.size = h.bytes.size();
  h.file.sha256 = sha256_hex(h.bytes);
  return h;
}

TEST_F(FrontHalf, PlacesComeFromTheStoreThenOldFilesThenTheScan) {
  const HandMade old = hand_made("old", {"five5", "seven77", "nine99999"});
  const Manifest installed = manifest_of("b1", {old.file});
  install(old.file, old.bytes);
  record_installed(installed);

  // "new" needs all three old chunks, with the 7-byte one also in the store; "partial" is on
  // disk as its first piece only, which the scan finds; its second piece is nowhere.
  const std::string scanned = random_bytes(1000, 1);
  const HandMade fresh = hand_made("new", {"nine99999", "seven77", "five5"});
  const HandMade partial = hand_made("partial", {scanned, random_bytes(50, 2)});
  write_bytes(place("partial"), scanned);
  const std::string in_store = sha256_hex("seven77");
  write_bytes(chunk_store_dir(dir()) / in_store, "seven77");
  write_bytes(chunk_store_dir(dir()) / (sha256_hex("five5") + ".part"), "five5");
  // A name of 64 characters that are not hex digits, with contents that do not hash to it.
  // Indexing lists it as a store file all the same, as the check on not_hex below shows.
  const std::string not_hex(64, 'z');
  write_bytes(chunk_store_dir(dir()) / not_hex, "?");

  const Manifest m = manifest_of("b2", {old.file, fresh.file, partial.file});
  const auto run = run_front(m);
  EXPECT_EQ(run->known_old_paths, (std::unordered_set<std::string>{"old"}));
  // Two places come from the store (the 7-byte chunk and the odd name), two from "old" (the 9-byte
  // and 5-byte chunks) and one from the scan of "partial".
  EXPECT_EQ(run->chunk_places.size(), 5u);

  // This chunk is also in "old" at offset 5, yet its place is the store file: the store is taken
  // first and a later source does not replace it.
  const auto& store = std::get<StoreFile>(run->chunk_places.at(in_store));
  EXPECT_EQ(store.path, chunk_store_dir(dir()) / in_store);
  EXPECT_TRUE(std::holds_alternative<StoreFile>(run->chunk_places.at(not_hex)));
  const FileRange* nine = range_of(*run, sha256_hex("nine99999"));
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->path, place("old"));
  // In "old" the chunk follows those of 5 and 7 bytes, hence 12. Its place in "new", where it
  // comes first, has no bearing on where it is read from.
  EXPECT_EQ(nine->offset, 12u);
  EXPECT_EQ(nine->length, 9u);
  const FileRange* five = range_of(*run, sha256_hex("five5"));  // the ".part" file is no chunk
  ASSERT_TRUE(five);
  EXPECT_EQ(five->offset, 0u);
  const FileRange* found = range_of(*run, sha256_hex(scanned));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, place("partial"));
  EXPECT_EQ(found->offset, 0u);
  EXPECT_EQ(found->length, scanned.size());
  EXPECT_FALSE(run->chunk_places.contains(partial.file.chunks[1].hash));
  // Only "partial" was scanned: "old" matched and "new" is missing.
  EXPECT_EQ(reports_of("indexing"),
            (std::vector<Report>{{"indexing", 0, 0, 0, 0}, {"indexing", 1000, 1000, 0, 0}}));
}

TEST_F(FrontHalf, VerifyNeverUsesTheRecordForOldFiles) {
  const HandMade old = hand_made("old", {random_bytes(200 * 1024, 3)});  // one chunk, below min
  install(old.file, old.bytes);
  record_installed(manifest_of("b1", {old.file}));
  // The new build changes "old" by one appended chunk, so the file is to fix; its first chunk
  // is then found by scanning it, and never through the record.
  const HandMade changed = hand_made("old", {old.pieces[0], "tail"});
  const Manifest m = manifest_of("b2", {changed.file});

  auto run = run_front(m, /*verify=*/true);
  EXPECT_TRUE(run->known_old_paths.empty());
  const FileRange* r = range_of(*run, old.file.chunks[0].hash);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, place("old"));
  // The place found is in "old" either way, so the number of reports tells the two sources apart:
  // two when the file was scanned, and only the opening one when the record supplied the chunk.
  EXPECT_EQ(reports_of("indexing").size(), 2u);  // begin, end of the one scanned file

  // Without verify the same chunk comes from the record, and nothing is scanned.
  got_.clear();
  run = run_front(m);
  EXPECT_EQ(run->known_old_paths, (std::unordered_set<std::string>{"old"}));
  ASSERT_TRUE(range_of(*run, old.file.chunks[0].hash));
  EXPECT_EQ(reports_of("indexing").size(), 1u);
}

// Each file but "other" has one reason not to be scanned: "empty" has no bytes, "folder" is a
// directory, the only chunk of "placed" is already in the store, and "no-chunks" needs none. The
// reported total must then be the length of "other" alone.
TEST_F(FrontHalf, OnlyNonEmptyRegularFilesWithUnplacedChunksAreScanned) {
  const std::string shared = random_bytes(2000, 4);
  const HandMade empty = hand_made("empty", {"abc"});
  const HandMade folder = hand_made("folder", {"def"});
  const HandMade placed = hand_made("placed", {shared});
  ManifestFile no_chunks = file_of("no-chunks", "");
  no_chunks.sha256 = sha256_hex("different");
  write_bytes(place("empty"), "");
  fs::create_directories(place("folder"));
  write_bytes(place("placed"), "stale content of another length");
  write_bytes(place("no-chunks"), "xyz");
  write_bytes(chunk_store_dir(dir()) / sha256_hex(shared), shared);

  // A file that shares nothing still counts its bytes.
  const std::string unrelated = random_bytes(300 * 1024, 5);
  const HandMade other = hand_made("other", {"ghi"});
  write_bytes(place("other"), unrelated);

  const auto run =
      run_front(manifest_of("b1", {empty.file, folder.file, placed.file, no_chunks, other.file}));
  // The one place is the store's copy of the shared chunk. The chunks cut from "other" match
  // nothing the manifest needs, so they are not kept.
  EXPECT_EQ(run->chunk_places.size(), 1u);
  const uint64_t n = unrelated.size();
  EXPECT_EQ(reports_of("indexing"),
            (std::vector<Report>{{"indexing", 0, 0, 0, 0}, {"indexing", n, n, 0, 0}}));
}

TEST_F(FrontHalf, ScanReportsEveryEightMebibytesPerFile) {
  const std::string big = random_bytes(20 * kMiB, 6);
  const std::string small = random_bytes(3 * kMiB, 7);
  const HandMade fa = hand_made("a", {"not on disk"});
  const HandMade fb = hand_made("b", {"not on disk either"});
  write_bytes(place("a"), big);
  write_bytes(place("b"), small);
  run_front(manifest_of("b1", {fa.file, fb.file}));

  const auto r = reports_of("indexing");
  const uint64_t total = big.size() + small.size();
  // The opening report, two inside "a", the end of "a" at 20 MiB and the end of "b" at 23 MiB.
  // After the second report at most 4 MiB of "a" are left, too few for a third.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], (Report{"indexing", 0, 0, 0, 0}));
  // Chunks are at most 4 MiB, so each report comes within one chunk past its 8 MiB.
  EXPECT_GE(r[1].done, 8 * kMiB);
  EXPECT_LT(r[1].done, 12 * kMiB);
  EXPECT_GE(r[2].done - r[1].done, 8 * kMiB);
  EXPECT_LT(r[2].done - r[1].done, 12 * kMiB);
  EXPECT_EQ(r[3], (Report{"indexing", big.size(), total, 0, 0}));
  // The count towards 8 MiB starts again with "b": 3 MiB give only the end-of-file report.
  EXPECT_EQ(r[4], (Report{"indexing", total, total, 0, 0}));
  // Only the opening report has a total of 0; the later ones carry the full 23 MiB from the start.
  for (const Report& x : r) EXPECT_TRUE(x.total == total || x.total == 0);
}

TEST_F(FrontHalf, AScanCandidateThatCannotBeOpenedIsSkipped) {
  const std::string first = random_bytes(5000, 8);
  const std::string second = random_bytes(7000, 9);
  const HandMade fa = hand_made("a", {first, "rest"});
  const HandMade fb = hand_made("b", {second, "rest"});
  write_bytes(place("a"), first);
  write_bytes(place("b"), second);
  // "b" goes away after it was chosen for the scan, before it is opened.
  on_report_ = [&](const InstallProgress& p) {
    // Done bytes reach 5000 exactly at the end of "a". By then the length of "b" is already in the
    // total, and the hook removes it before the scan goes on to open it.
    if (p.phase == "indexing" && p.done_bytes == first.size()) fs::remove(place("b"));
  };
  const auto run = run_front(manifest_of("b1", {fa.file, fb.file}));
  EXPECT_TRUE(range_of(*run, fa.file.chunks[0].hash));
  EXPECT_FALSE(run->chunk_places.contains(fb.file.chunks[0].hash));
  const uint64_t total = first.size() + second.size();
  // The 7000 bytes of the skipped "b" are still added to the done count, so progress ends at 12000
  // of 12000 and does not stop short.
  EXPECT_EQ(reports_of("indexing"), (std::vector<Report>{{"indexing", 0, 0, 0, 0},
                                                         {"indexing", first.size(), total, 0, 0},
                                                         {"indexing", total, total, 0, 0}}));
}

TEST_F(FrontHalf, AChunkStoreThatCannotBeMadeEndsTheRun) {
  // A regular file sits where the chunk folder has to be made, so making the folder fails. The
  // error must arrive as the plain SystemError, with no context added on the way.
  write_bytes(dir() / ".launcher" / "chunks", "a file in the way");
  try {
    run_front(manifest_of("b1", {file_of("a", "a")}));
    FAIL() << "ran without a chunk store";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<SystemError>()) << e.text();
    EXPECT_TRUE(e.contexts().empty());
  }
}

TEST_F(FrontHalf, PauseHoldsTheRunAndResumeOrStopReachItAtOnce) {
  const Manifest m = manifest_of("b1", {file_of("a", "a"), file_of("b", "b")});
  // Paused before the run starts, so the point where it holds is known: after the opening report
  // of the check, with 0 of 2 bytes done.
  control_.set_paused(true);
  auto done = std::async(std::launch::async, [&] { run_front(m); });
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(reports(), (std::vector<Report>{{"checking", 0, 2, 0, 2}}));
  const auto resumed = std::chrono::steady_clock::now();
  control_.set_paused(false);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // The 2 s wait only keeps a stuck run from hanging the test here; this tighter bound shows that
  // resuming wakes the run promptly. The clock is read before the pause is lifted, so the whole
  // wake-up is counted.
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 200ms);
  done.get();

  got_.clear();
  control_.set_paused(true);
  done = std::async(std::launch::async, [&] { run_front(m); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  const auto stopped = std::chrono::steady_clock::now();
  // The pause is not lifted first: a stop has to reach a run that is still being held.
  control_.cancel();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 200ms);
  try {
    // The exception was thrown on the other thread; the future stores it and get() throws it again
    // here.
    done.get();
    FAIL() << "a stopped run went on";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<Cancelled>());
  }
}

TEST_F(FrontHalf, AStopDuringTheScanEndsItAtTheNextChunk) {
  const HandMade fa = hand_made("a", {"not on disk"});
  write_bytes(place("a"), random_bytes(20 * kMiB, 10));
  on_report_ = [&](const InstallProgress& p) {
    // The opening report has 0 bytes done and is passed over, so the stop is asked for in the
    // middle of the file. A scan that carried on would also report near 16 MiB and at 20 MiB,
    // giving four reports and not two.
    if (p.phase == "indexing" && p.done_bytes > 0) control_.cancel();
  };
  try {
    run_front(manifest_of("b1", {fa.file}));
    FAIL() << "a stopped scan went on";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<Cancelled>());
  }
  EXPECT_EQ(reports_of("indexing").size(), 2u);  // begin and the first 8 MiB
}

// Seconds and nanoseconds join into one count, so 1 s and 2 ns give 1,000,000,002. A time before
// the epoch, or a nanosecond part outside 0 to 999,999,999, gives 0 and is not carried over: 5 s
// with 1,000,000,000 ns is 0, not 6 s.
TEST(ModificationTime, NanosecondsSinceTheEpochOrZero) {
  struct Case {
    time_t sec;
    long nsec;
    json::Int128 expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 2, 1'000'000'002},
      {1'700'000'000, 999'999'999, json::Int128{1'700'000'000} * 1'000'000'000 + 999'999'999},
      {-1, 0, 0},
      {5, 1'000'000'000, 0},
      {5, -1, 0},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mtim.tv_sec = c.sec;
    st.st_mtim.tv_nsec = c.nsec;
    EXPECT_TRUE(modification_time(st) == c.expected) << c.sec << " " << c.nsec;
  }
}

}  // namespace
}  // namespace kvr
