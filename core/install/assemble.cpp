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

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/install/below.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/install_run.hpp"
#include "core/install/manifest.hpp"
#include "core/install/workers.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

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
  if (!read_all_at(fd, bytes, size_t(length), offset)) return std::nullopt;
  return std::string_view(bytes, size_t(length));
}

std::optional<std::string_view> read_range(const std::filesystem::path& path, uint64_t offset,
                                           uint64_t length, ChunkBuffer& buffer) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return read_at(fd.get(), offset, length, buffer);
}

// Where the chunks of the files being made can be read: where a part's bytes went once it is
// stored, else the place indexing found.
class PlaceFinder {
 public:
  PlaceFinder(const ChunkPlaces& found, const std::vector<PartToFetch>& parts,
              const std::filesystem::path& store_dir)
      : found_(found) {
    for (const PartToFetch& p : parts) parts_.try_emplace(p.hash, StoreFile{store_dir / p.hash});
  }

  bool is_part(const std::string& hash) const { return parts_.contains(hash); }

  // Before the part counts as stored, so before any reader looks.
  void part_went(const std::string& hash, ChunkPlace place) {
    parts_.find(hash)->second = std::move(place);
  }

  std::optional<ChunkPlace> find(const std::string& hash) const {
    if (const auto it = parts_.find(hash); it != parts_.end()) return it->second;
    const auto it = found_.find(hash);
    if (it == found_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const ChunkPlaces& found_;
  std::unordered_map<std::string, ChunkPlace> parts_;  // every key there from the start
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

bool is_one_chunk(const ManifestFile& file) {
  return file.chunks.size() == 1 && file.chunks.front().size == file.size &&
         file.chunks.front().hash == file.sha256;
}

// A file being made in staging. Its chunks are written at their places in any order: by the
// downloads as their parts arrive and by the worker that completes the file. The whole file's
// hash follows in order as far as the chunks are written, so it is mostly taken from the bytes
// as they are written, not read back. A copy an earlier run left is written on, not replaced,
// when it holds some of the chunks already.
class StagedCopy {
 public:
  StagedCopy(const std::filesystem::path& staging_dir, const ManifestFile& file,
             std::vector<char> held)
      : staging_dir_(staging_dir), file_(file), written_(std::move(held)) {
    written_.resize(file.chunks.size(), 0);
    uint64_t offset = 0;
    for (const ChunkPair& c : file.chunks) {
      offsets_.push_back(offset);
      offset += c.size;
    }
  }

  const ManifestFile& file() const { return file_; }
  uint64_t offset(size_t k) const { return offsets_[k]; }
  std::filesystem::path path() const { return install_file_path(staging_dir_, file_.path); }

  // Writes chunk `k`, and every later occurrence of the same chunk in this file, unless written.
  // `fetched`: the bytes came from the source in this run.
  void write(size_t k, std::string_view bytes, bool fetched) {
    std::lock_guard guard(lock_);
    open();
    received_ = received_ || fetched;
    for (size_t j = k; j < file_.chunks.size(); ++j) {
      if (written_[j] || file_.chunks[j].hash != file_.chunks[k].hash) continue;
      write_all_at(fd_.get(), bytes, offsets_[j]);
      // The staged bytes must reach the disk before the swap anyway; handing them on as they
      // are made keeps the dirty pages below the kernel's write-back threshold.
      ::sync_file_range(fd_.get(), off_t(offsets_[j]), off_t(bytes.size()), SYNC_FILE_RANGE_WRITE);
      written_[j] = 1;
    }
    // Parts arrive about in order; one that came early is read back once the gap before it is
    // filled.
    for (; hashed_ < file_.chunks.size() && written_[hashed_]; ++hashed_) {
      const ChunkPair& c = file_.chunks[hashed_];
      if (c.hash == file_.chunks[k].hash) {
        whole_.update(bytes);
      } else {
        const auto back = read_at(fd_.get(), offsets_[hashed_], c.size, scratch_);
        if (!back) throw system_error(EIO);
        whole_.update(*back);
      }
    }
  }

  bool written(size_t k) const {
    std::lock_guard guard(lock_);
    return written_[k];
  }
  // Whether it holds bytes fetched in this run: then it stays after a failure.
  bool received() const {
    std::lock_guard guard(lock_);
    return received_;
  }

  // Once every chunk is written: the whole file's hash, reading back what it still needs, and
  // the file closed. Throws the system error.
  std::string finish(ChunkBuffer& buffer) {
    std::lock_guard guard(lock_);
    open();
    for (; hashed_ < file_.chunks.size(); ++hashed_) {
      const uint64_t size = file_.chunks[hashed_].size;
      const auto bytes = read_at(fd_.get(), offsets_[hashed_], size, buffer);
      if (!bytes) throw system_error(EIO);
      whole_.update(*bytes);
    }
    fd_.close();
    scratch_ = {};
    return whole_.hex();
  }

 private:
  // Under the lock. A copy that holds chunks already is taken as it is when it is still ours;
  // otherwise a new file, so a link or a second name there is replaced, never written through.
  void open() {
    if (fd_.get() >= 0) return;
    const bool holds = std::find(written_.begin(), written_.end(), 1) != written_.end();
    std::optional<Fd> fd;
    if (holds) fd = open_own_file_below(staging_dir_, file_.path, O_RDWR);
    if (!fd) {
      std::fill(written_.begin(), written_.end(), 0);
      fd.emplace(create_file_below(staging_dir_, file_.path, O_RDWR));
    }
    if (::ftruncate(fd->get(), off_t(file_.size)) != 0) throw system_error(errno);
    fd_ = std::move(*fd);
  }

  const std::filesystem::path staging_dir_;
  const ManifestFile& file_;
  std::vector<uint64_t> offsets_;
  ChunkBuffer scratch_;  // for chunks read back
  mutable std::mutex lock_;
  std::vector<char> written_;
  bool received_ = false;
  Fd fd_{-1};
  Sha256 whole_;
  size_t hashed_ = 0;  // chunks fed to `whole_`, in order
};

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
  if (!is_one_chunk(file)) return false;
  const ChunkPair& chunk = file.chunks.front();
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

// Completes one file in staging, calling `advance` after each chunk: writes the chunks not
// written yet from their local copies, fetching again a chunk that has no good one (a bad store
// file is removed first), and proves the whole file.
void assemble_one(const PhaseContext& run, StagedCopy& staged, const PlaceFinder& places,
                  const std::filesystem::path& staging_dir, ChunkBuffer& buffer,
                  LinkedChunks& linked, const std::function<void(uint64_t)>& advance) {
  const ManifestFile& file = staged.file();
  check_control(run.control);
  if (!staged.received() && link_from_store(file, places, staging_dir, buffer, linked)) {
    advance(file.size);
    return;
  }
  for (size_t k = 0; k < file.chunks.size(); ++k) {
    const ChunkPair& chunk = file.chunks[k];
    check_control(run.control);
    if (!staged.written(k)) {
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
      staged.write(k, *bytes, !fetched.empty());
    }
    advance(chunk.size);
  }
  if (staged.finish(buffer) != file.sha256) throw Error(Corrupt{file.path});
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

  // `path`: the manifest path of the staged `file`, for `flushed`.
  void add(std::filesystem::path file, std::string path) {
    {
      std::lock_guard guard(lock_);
      queue_.emplace_back(std::move(file), std::move(path));
    }
    changed_.notify_one();
  }

  // Until every file added so far is flushed.
  void wait() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return queue_.empty() && busy_ == 0; });
  }

  // The manifest paths of the files flushed so far.
  std::unordered_set<std::string> flushed() const {
    std::lock_guard guard(lock_);
    return flushed_;
  }

 private:
  // Each waits for the disk; side by side, the file system folds their commits together.
  static constexpr size_t kThreads = 4;

  void work() {
    std::unique_lock guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [file, path] = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      guard.unlock();
      Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      const bool flushed = fd.get() >= 0 && ::fsync(fd.get()) == 0;
      if (!flushed) {
        append_log(
            fmt::format("flush {} as it was made: {}", file.string(), system_error(errno).text()));
      }
      guard.lock();
      if (flushed) flushed_.insert(std::move(path));
      if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
    }
  }

  mutable std::mutex lock_;
  std::condition_variable changed_, idle_;
  std::deque<std::pair<std::filesystem::path, std::string>> queue_;
  std::unordered_set<std::string> flushed_;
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
        const ChunkPlaces& chunk_places, const StagedChunks& staged_chunks,
        const std::filesystem::path& staging_dir, const std::filesystem::path& store_dir,
        const std::vector<PartToFetch>& parts)
      : run(run),
        files(std::move(files)),
        places(chunk_places, parts, store_dir),
        staging_dir(staging_dir),
        store_dir(store_dir),
        waiting_for(this->files.size(), 0),
        failed(this->files.size()),
        first_failed(this->files.size()),
        not_ready(this->files.size()) {
    for (size_t i = 0; i < this->files.size(); ++i) {
      const ManifestFile& file = *this->files[i];
      total += file.size;
      const auto held = staged_chunks.find(file.path);
      copies.push_back(std::make_unique<StagedCopy>(
          staging_dir, file, held == staged_chunks.end() ? std::vector<char>{} : held->second));
      std::unordered_set<std::string_view> seen;
      for (size_t k = 0; k < file.chunks.size(); ++k) {
        const ChunkPair& c = file.chunks[k];
        if (places.is_part(c.hash) && seen.insert(c.hash).second) {
          users[c.hash].push_back(i);
          first_use.try_emplace(c.hash, i, k);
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
      StagedCopy& staged = *copies[i];
      try {
        assemble_one(run, staged, places, staging_dir, buffers[worker], linked, [&](uint64_t n) {
          if (i > first_failed.load() || stopping) throw Abandoned{};
          std::lock_guard guard(lock);
          advance(n);
        });
        flusher.add(staged.path(), staged.file().path);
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
  PlaceFinder places;
  const std::filesystem::path staging_dir;
  const std::filesystem::path store_dir;
  std::vector<std::unique_ptr<StagedCopy>> copies;             // one for each file
  std::unordered_map<std::string, std::vector<size_t>> users;  // part hash: the files using it
  // part hash: the file and chunk where it is used first, where its bytes go
  std::unordered_map<std::string, std::pair<size_t, size_t>> first_use;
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
                   const ChunkPlaces& chunk_places, const StagedChunks& staged_chunks,
                   const std::filesystem::path& staging_dir, const std::filesystem::path& store_dir,
                   const std::vector<PartToFetch>& parts)
    : state_(std::make_unique<State>(run, std::move(files), chunk_places, staged_chunks,
                                     staging_dir, store_dir, parts)) {}

ChunkPlace Assembly::place_part(const PartToFetch& part, std::string_view bytes) {
  State& s = *state_;
  const auto use = s.first_use.find(part.hash);
  if (use == s.first_use.end()) return StoreFile{store_chunk(s.store_dir, part.hash, bytes)};
  const auto [i, k] = use->second;
  StagedCopy& staged = *s.copies[i];
  ChunkPlace place;
  if (is_one_chunk(staged.file())) {
    // Linked from the store into staging when the file is made: written once all the same.
    place = StoreFile{store_chunk(s.store_dir, part.hash, bytes)};
  } else {
    staged.write(k, bytes, true);
    place = FileRange{staged.path(), staged.offset(k), part.size};
  }
  s.places.part_went(part.hash, place);
  return place;
}

Assembly::~Assembly() {
  if (state_) state_->stop_workers();
}

std::unordered_set<std::string> Assembly::flushed_paths() const {
  return state_->flusher.flushed();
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
  // As if made one after another: no staged copy of a file after the failed one stays, unless
  // it holds fetched bytes, which the next run takes from it instead of fetching them again.
  for (size_t i = first + 1; i < s.files.size(); ++i) {
    if (s.copies[i]->received()) continue;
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
  Assembly assembly(run, std::move(files), chunk_places, {}, staging_dir, {}, {});
  assembly.finish();
}

bool finish_install(const PhaseContext& run, const std::filesystem::path& install_dir,
                    const Manifest& manifest, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::vector<std::string>& paths_to_remove, const InstallIndex& checked,
                    bool checked_is_stored, const std::unordered_set<std::string>& flushed) {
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
    begin_swap(install_dir, journal, flushed);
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
  Assembly assembly(run.context(), std::move(files), run.chunk_places, run.staged_chunks,
                    staging_dir(run.install_dir), store, parts);
  // The run total already holds the patch bytes received, and nothing else yet.
  std::vector<StoredPart> stored = download_parts(
      run.context(), store, parts,
      [&](const PartToFetch& part, std::string_view bytes) {
        return assembly.place_part(part, bytes);
      },
      [&](const StoredPart& part) { assembly.part_stored(part.hash); });
  assembly.finish();
  run.flushed_paths = assembly.flushed_paths();
  for (StoredPart& part : stored) {
    run.chunk_places.insert_or_assign(part.hash, std::move(part.place));
  }
}

InstallReport finish_run(InstallRun& run) {
  const bool changed =
      finish_install(run.context(), run.install_dir, run.manifest, run.files_to_fix,
                     run.paths_to_remove, run.record, !run.record_refreshed, run.flushed_paths);
  InstallReport report = run.report();
  if (!changed) report.downloaded_bytes = report.reused_bytes = 0;
  return report;
}

}  // namespace kvr
