#include "core/install/assemble.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/install/below.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/install_run.hpp"
#include "core/install/manifest.hpp"
#include "core/install/workers.hpp"
#include "core/log.hpp"

namespace kvr {

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;  // see write_all

// The staged copy behind a buffer; a chunk larger than what is left goes straight through
// after a flush.
class StagedFile {
 public:
  StagedFile(const std::filesystem::path& staging_dir, std::string_view path)
      : fd_(create_file_below(staging_dir, path)),
        buffer_(std::make_unique_for_overwrite<char[]>(kWriteBuffer)) {}

  void write(std::string_view bytes) {
    if (bytes.size() > kWriteBuffer - used_) {
      flush();
      if (bytes.size() >= kWriteBuffer) {
        write_all(fd_.get(), bytes);
        written_ += bytes.size();
        if (written_ - handed_on_ >= kWriteBackStep) start_write_back();
        return;
      }
    }
    std::copy(bytes.begin(), bytes.end(), buffer_.get() + used_);
    used_ += bytes.size();
  }

  void close() {
    flush();
    start_write_back();
    fd_.close();
  }

 private:
  void flush() {
    write_all(fd_.get(), std::string_view(buffer_.get(), used_));
    written_ += used_;
    used_ = 0;
    if (written_ - handed_on_ >= kWriteBackStep) start_write_back();
  }

  // The staged bytes must reach the disk before the swap anyway; handing them on as they are
  // made keeps the dirty pages below the kernel's write-back threshold, which otherwise starts
  // writing the oldest dirty files first: the chunk store, deleted right after the swap.
  void start_write_back() {
    if (written_ == handed_on_) return;
    ::sync_file_range(fd_.get(), off_t(handed_on_), off_t(written_ - handed_on_),
                      SYNC_FILE_RANGE_WRITE);
    handed_on_ = written_;
  }

  static constexpr uint64_t kWriteBackStep = 8 << 20;
  Fd fd_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t handed_on_ = 0;
};

// A buffer kept for the chunks of one worker, grown but never zero-filled.
class ChunkBuffer {
 public:
  char* room(size_t size) {
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// A store entry is a file of ours: a link or a pipe planted there is not opened, and it must be
// a regular file of exactly the chunk's length.
// `only_name`: and no other name links to it.
std::optional<Fd> open_store_file(const std::filesystem::path& path, uint64_t length,
                                  bool only_name = false) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != length ||
      (only_name && st.st_nlink != 1)) {
    return std::nullopt;
  }
  return fd;
}

// Exactly `length` bytes at `offset` of the open file, read into `buffer`, or none when the file
// cannot give them.
std::optional<std::string_view> read_at(int fd, uint64_t offset, uint64_t length,
                                        ChunkBuffer& buffer) {
  char* bytes = buffer.room(size_t(length));
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, bytes + got, size_t(length) - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  return std::string_view(bytes, size_t(length));
}

std::optional<std::string_view> read_range(const std::filesystem::path& path, uint64_t offset,
                                           uint64_t length, ChunkBuffer& buffer) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return read_at(fd.get(), offset, length, buffer);
}

// Where the chunks of the files being made can be read: a part's chunk store file once it is
// stored, else the place indexing found.
class PlaceFinder {
 public:
  PlaceFinder(const ChunkPlaces& found, const std::vector<PartToFetch>& parts,
              std::filesystem::path store_dir)
      : found_(found), store_dir_(std::move(store_dir)) {
    for (const PartToFetch& p : parts) parts_.insert(p.hash);
  }

  bool is_part(const std::string& hash) const { return parts_.contains(hash); }

  std::optional<ChunkPlace> find(const std::string& hash) const {
    if (parts_.contains(hash)) return StoreFile{store_dir_ / hash};
    const auto it = found_.find(hash);
    if (it == found_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const ChunkPlaces& found_;
  std::unordered_set<std::string> parts_;
  std::filesystem::path store_dir_;
};

// The chunk's bytes from its place on disk when they prove out; none otherwise.
std::optional<std::string_view> local_copy(const std::optional<ChunkPlace>& place,
                                           const ChunkPair& chunk, ChunkBuffer& buffer) {
  if (!place) return std::nullopt;
  std::optional<std::string_view> bytes;
  if (const auto* store = std::get_if<StoreFile>(&*place)) {
    if (const std::optional<Fd> fd = open_store_file(store->path, chunk.size))
      bytes = read_at(fd->get(), 0, chunk.size, buffer);
  } else {
    const auto& range = std::get<FileRange>(*place);
    if (range.length == chunk.size)
      bytes = read_range(range.path, range.offset, range.length, buffer);
  }
  if (bytes && sha256_hex(*bytes) == chunk.hash) return bytes;
  return std::nullopt;
}

// The store files already linked into staging, each to one file only: two installed files never
// share their bytes, so a game changing one of its files leaves the others as they are. Once a
// link fails for want of hard links, no further file tries.
class LinkedChunks {
 public:
  bool claim(const std::string& hash) {
    std::lock_guard guard(lock_);
    return !unlinkable_ && hashes_.insert(hash).second;
  }
  void found_unlinkable() {
    std::lock_guard guard(lock_);
    unlinkable_ = true;
  }

 private:
  std::mutex lock_;
  std::unordered_set<std::string> hashes_;
  bool unlinkable_ = false;
};

// A file of one chunk whose store file proves out becomes that store file, linked into staging:
// its bytes then reach the page cache and the disk once instead of twice. False when it cannot
// be linked (another file took that store file, or the file system has no hard links); nothing
// is made then.
bool link_from_store(const ManifestFile& file, const PlaceFinder& places,
                     const std::filesystem::path& staging_dir, ChunkBuffer& buffer,
                     LinkedChunks& linked) {
  if (file.chunks.size() != 1) return false;
  const ChunkPair& chunk = file.chunks.front();
  if (chunk.size != file.size || chunk.hash != file.sha256) return false;
  const std::optional<ChunkPlace> place = places.find(chunk.hash);
  const auto* store = place ? std::get_if<StoreFile>(&*place) : nullptr;
  // Claimed before the store file is read, so a file that will be copied reads it only once.
  if (!store || !linked.claim(chunk.hash)) return false;
  // A store file that already has another name (a file that an interrupted swap put in place)
  // is copied, not shared.
  const std::optional<Fd> fd = open_store_file(store->path, chunk.size, /*only_name=*/true);
  if (!fd) return false;
  const std::optional<std::string_view> bytes = read_at(fd->get(), 0, chunk.size, buffer);
  if (!bytes || sha256_hex(*bytes) != chunk.hash) return false;
  if (!link_file_below(staging_dir, file.path, fd->get())) {
    linked.found_unlinkable();
    return false;
  }
  ::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // as StagedFile does
  return true;
}

// Makes one file in staging from its chunks, calling `advance` after each chunk. A chunk with no
// good local copy is fetched again (a bad store file is removed first).
void assemble_one(const PhaseContext& run, const ManifestFile& file, const PlaceFinder& places,
                  const std::filesystem::path& staging_dir, ChunkBuffer& buffer,
                  LinkedChunks& linked, const std::function<void(uint64_t)>& advance) {
  check_control(run.control);
  if (link_from_store(file, places, staging_dir, buffer, linked)) {
    advance(file.size);
    return;
  }
  StagedFile staged(staging_dir, file.path);
  Sha256 whole;
  for (const ChunkPair& chunk : file.chunks) {
    check_control(run.control);
    const std::optional<ChunkPlace> place = places.find(chunk.hash);
    std::optional<std::string_view> bytes = local_copy(place, chunk, buffer);
    std::string fetched;
    if (!bytes) {
      if (const auto* store = place ? std::get_if<StoreFile>(&*place) : nullptr) {
        std::error_code ignored;
        std::filesystem::remove(store->path, ignored);
      }
      fetched = read_part(run.source, chunk.hash, chunk.size);
      run.run_total.fetch_add(chunk.size);
      bytes = fetched;
    }
    staged.write(*bytes);
    whole.update(*bytes);
    advance(chunk.size);
  }
  staged.close();
  if (whole.hex() != file.sha256) throw Error(Corrupt{file.path});
}

// Flushes the files made to the disk on threads of its own, each as soon as it is made, so that
// the flush before the swap finds little left to wait for. A failure here is only logged: that
// flush tries again and fails the run.
class Flusher {
 public:
  Flusher() {
    for (size_t t = 0; t < kThreads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~Flusher() {
    {
      std::lock_guard guard(lock_);
      closing_ = true;
    }
    changed_.notify_all();
  }

  void add(std::filesystem::path file) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(file));
    }
    changed_.notify_one();
  }

  // Until every file added so far is flushed.
  void wait() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return queue_.empty() && busy_ == 0; });
  }

 private:
  // Each waits for the disk; side by side, the file system folds their commits together.
  static constexpr size_t kThreads = 4;

  void work() {
    std::unique_lock guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const std::filesystem::path file = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      guard.unlock();
      Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        append_log(
            fmt::format("flush {} as it was made: {}", file.string(), system_error(errno).text()));
      }
      guard.lock();
      if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_, idle_;
  std::deque<std::filesystem::path> queue_;
  size_t busy_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

IndexedFile indexed_file(const std::filesystem::path& install_dir, const ManifestFile& file) {
  struct stat st {};
  if (::stat(install_file_path(staging_dir(install_dir), file.path).c_str(), &st) != 0 &&
      ::stat(install_file_path(install_dir, file.path).c_str(), &st) != 0) {
    throw system_error(errno);
  }
  return {uint64_t(st.st_size), modification_time(st), file.sha256};
}

}  // namespace

struct Assembly::State {
  State(const PhaseContext& run, std::vector<const ManifestFile*> files,
        const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir,
        const std::filesystem::path& store_dir, const std::vector<PartToFetch>& parts)
      : run(run),
        files(std::move(files)),
        places(chunk_places, parts, store_dir),
        staging_dir(staging_dir),
        waiting_for(this->files.size(), 0),
        failed(this->files.size()),
        first_failed(this->files.size()),
        not_ready(this->files.size()) {
    for (size_t i = 0; i < this->files.size(); ++i) {
      const ManifestFile& file = *this->files[i];
      total += file.size;
      std::unordered_set<std::string_view> seen;
      for (const ChunkPair& c : file.chunks) {
        if (places.is_part(c.hash) && seen.insert(c.hash).second) {
          users[c.hash].push_back(i);
          ++waiting_for[i];
        }
      }
    }
    if (!this->files.empty()) create_dirs(staging_dir);
    for (size_t i = 0; i < this->files.size(); ++i) {
      if (waiting_for[i] == 0) make_ready(i);
    }
    // At most as many threads as downloads, since a chunk without a good local copy is fetched
    // again.
    const size_t count = std::min(worker_count(kMaxDownloads), this->files.size());
    buffers.resize(count);
    for (size_t w = 0; w < count; ++w) workers.emplace_back([this, w] { work(w); });
  }

  // Under the lock.
  void make_ready(size_t i) {
    ready.push(i);
    --not_ready;
    changed.notify_one();
  }

  // Under the lock: one chunk's bytes more are written.
  void advance(uint64_t n) {
    done += n;
    if (reporting) {
      send_progress(run.progress, run.build, InstallPhase::Assembling, done, total, 0, 0,
                    run.run_total.load(), 0);
    } else {
      unreported.push_back(done);
    }
  }

  void work(size_t worker) {
    struct Abandoned {};  // a file after the first failure, given up half way
    for (;;) {
      size_t i;
      {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return stopping || !ready.empty() || not_ready == 0; });
        if (stopping || ready.empty()) return;
        i = ready.top();
        ready.pop();
      }
      // Nothing after a file that failed is made: the run ends with the first failure in order.
      if (i > first_failed.load()) continue;
      const ManifestFile& file = *files[i];
      try {
        assemble_one(run, file, places, staging_dir, buffers[worker], linked, [&](uint64_t n) {
          if (i > first_failed.load() || stopping) throw Abandoned{};
          std::lock_guard guard(lock);
          advance(n);
        });
        flusher.add(install_file_path(staging_dir, file.path));
      } catch (const Abandoned&) {
      } catch (...) {
        failed[i] = std::current_exception();
        for (size_t seen = first_failed.load(); i < seen;) {
          if (first_failed.compare_exchange_weak(seen, i)) break;
        }
      }
    }
  }

  void stop_workers() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    changed.notify_all();
    workers.clear();
  }

  const PhaseContext run;
  const std::vector<const ManifestFile*> files;
  const PlaceFinder places;
  const std::filesystem::path staging_dir;
  std::unordered_map<std::string, std::vector<size_t>> users;  // part hash: the files using it
  std::vector<size_t> waiting_for;  // of each file, the parts not yet stored (under the lock)
  std::vector<std::exception_ptr> failed;
  std::atomic<size_t> first_failed;
  LinkedChunks linked;
  Flusher flusher;

  std::mutex lock;  // the queue, the counters and the reports
  std::condition_variable changed;
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;  // earliest first
  size_t not_ready;
  std::atomic<bool> stopping{false};
  bool reporting = false;
  uint64_t done = 0;
  uint64_t total = 0;
  std::vector<uint64_t> unreported;  // done after each chunk written before the phase began

  std::vector<ChunkBuffer> buffers;  // one for each worker
  std::vector<std::jthread> workers;
};

Assembly::Assembly(const PhaseContext& run, std::vector<const ManifestFile*> files,
                   const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir,
                   const std::filesystem::path& store_dir, const std::vector<PartToFetch>& parts)
    : state_(std::make_unique<State>(run, std::move(files), chunk_places, staging_dir, store_dir,
                                     parts)) {}

Assembly::~Assembly() {
  if (state_) state_->stop_workers();
}

void Assembly::part_stored(const std::string& hash) {
  State& s = *state_;
  const auto users = s.users.find(hash);
  if (users == s.users.end()) return;
  std::lock_guard guard(s.lock);
  for (size_t i : users->second) {
    if (--s.waiting_for[i] == 0) s.make_ready(i);
  }
}

void Assembly::finish() {
  State& s = *state_;
  {
    std::lock_guard guard(s.lock);
    // Every part is stored by now; a file still waiting would fetch what it misses itself.
    for (size_t i = 0; i < s.files.size(); ++i) {
      if (s.waiting_for[i] != 0) {
        s.waiting_for[i] = 0;
        s.make_ready(i);
      }
    }
    s.reporting = true;
    for (uint64_t done : s.unreported) {
      send_progress(s.run.progress, s.run.build, InstallPhase::Assembling, done, s.total, 0, 0,
                    s.run.run_total.load(), 0);
    }
    s.unreported.clear();
  }
  s.changed.notify_all();
  s.workers.clear();  // each returns once the queue is empty
  s.flusher.wait();

  const size_t first = s.first_failed.load();
  if (first == s.files.size()) {
    // Files made while parts still arrived passed their control points then: a stop asked for
    // while the page shows this phase still ends the run before the swap.
    check_control(s.run.control);
    return;
  }
  // As if made one after another: no staged copy of a file after the failed one stays.
  for (size_t i = first + 1; i < s.files.size(); ++i) {
    try {
      refuse_links_on_the_way(s.staging_dir, s.files[i]->path);
      std::error_code ignored;
      std::filesystem::remove(install_file_path(s.staging_dir, s.files[i]->path), ignored);
    } catch (const Error&) {
      // A link on the way: nothing of ours to remove there.
    }
  }
  std::rethrow_exception(s.failed[first]);
}

void assemble_files(const PhaseContext& run, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::unordered_set<std::string>& patched_paths,
                    const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir) {
  std::vector<const ManifestFile*> files;
  for (const ManifestFile* file : files_to_fix) {
    if (!patched_paths.contains(file->path)) files.push_back(file);
  }
  Assembly assembly(run, std::move(files), chunk_places, staging_dir, {}, {});
  assembly.finish();
}

bool finish_install(const PhaseContext& run, const std::filesystem::path& install_dir,
                    const Manifest& manifest, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::vector<std::string>& paths_to_remove, const InstallIndex& checked,
                    bool checked_is_stored) {
  const uint64_t n = manifest.files.size();
  send_progress(run.progress, run.build, InstallPhase::Finishing, 1, 1, n, n, run.run_total.load(),
                0);

  // A file the check found matching keeps the entry the check made of it; only the files made
  // now are looked at again.
  std::unordered_set<std::string_view> made;
  for (const ManifestFile* file : files_to_fix) made.insert(file->path);
  InstallIndex index{manifest.build, manifest, {}};
  for (const ManifestFile& file : manifest.files) {
    const auto seen = checked.files.find(file.path);
    const bool kept = !made.contains(file.path) && seen != checked.files.end() &&
                      seen->second.size == file.size && seen->second.sha256 == file.sha256;
    index.files[file.path] = kept ? seen->second : indexed_file(install_dir, file);
  }

  const bool changes = !files_to_fix.empty() || !paths_to_remove.empty();
  if (changes) {
    Journal journal{manifest.build, {}, paths_to_remove, std::move(index)};
    for (const ManifestFile* file : files_to_fix) journal.replace.push_back(file->path);
    begin_swap(install_dir, journal);
    swap_into_place(install_dir, journal);
    make_runnable(install_dir, manifest);
  } else {
    make_runnable(install_dir, manifest);
    // A record that already says all this is not written again, so a check of an intact
    // install waits for nothing on the disk.
    if (!checked_is_stored || !(index == checked)) write_install_index(install_dir, index);
  }

  std::error_code ec;
  remove_chunk_store(install_dir, ec);
  if (ec)
    append_log(fmt::format("remove the chunk store of {}: {}", install_dir.string(), ec.message()));
  return changes;
}

void download_and_assemble(InstallRun& run) {
  const std::vector<PartToFetch> parts =
      parts_to_fetch(run.files_to_fix, run.patched_paths, run.chunk_places);
  run.reused_bytes = reused_bytes(run.files_to_fix, run.patched_paths, parts);
  std::vector<const ManifestFile*> files;
  for (const ManifestFile* file : run.files_to_fix) {
    if (!run.patched_paths.contains(file->path)) files.push_back(file);
  }
  const std::filesystem::path store = chunk_store_dir(run.install_dir);
  Assembly assembly(run.context(), std::move(files), run.chunk_places, staging_dir(run.install_dir),
                    store, parts);
  // The run total already holds the patch bytes received, and nothing else yet.
  std::vector<StoredPart> stored =
      download_parts(run.context(), store, parts,
                     [&](const StoredPart& part) { assembly.part_stored(part.hash); });
  assembly.finish();
  for (StoredPart& part : stored) {
    run.chunk_places.insert_or_assign(part.hash, StoreFile{std::move(part.path)});
  }
}

InstallReport finish_run(InstallRun& run) {
  const bool changed =
      finish_install(run.context(), run.install_dir, run.manifest, run.files_to_fix,
                     run.paths_to_remove, run.record, !run.record_refreshed);
  InstallReport report = run.report();
  if (!changed) report.downloaded_bytes = report.reused_bytes = 0;
  return report;
}

}  // namespace kvr
