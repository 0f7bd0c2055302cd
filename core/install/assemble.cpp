#include "core/install/assemble.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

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

// The chunk's bytes from its place on disk when they prove out; none otherwise.
std::optional<std::string_view> local_copy(const ChunkPlaces& places, const ChunkPair& chunk,
                                           ChunkBuffer& buffer) {
  const auto it = places.find(chunk.hash);
  if (it == places.end()) return std::nullopt;
  std::optional<std::string_view> bytes;
  if (const auto* store = std::get_if<StoreFile>(&it->second)) {
    if (const std::optional<Fd> fd = open_store_file(store->path, chunk.size))
      bytes = read_at(fd->get(), 0, chunk.size, buffer);
  } else {
    const auto& range = std::get<FileRange>(it->second);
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
bool link_from_store(const ManifestFile& file, const ChunkPlaces& chunk_places,
                     const std::filesystem::path& staging_dir, ChunkBuffer& buffer,
                     LinkedChunks& linked) {
  if (file.chunks.size() != 1) return false;
  const ChunkPair& chunk = file.chunks.front();
  if (chunk.size != file.size || chunk.hash != file.sha256) return false;
  const auto it = chunk_places.find(chunk.hash);
  const auto* store = it == chunk_places.end() ? nullptr : std::get_if<StoreFile>(&it->second);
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
void assemble_one(const PhaseContext& run, const ManifestFile& file,
                  const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir,
                  ChunkBuffer& buffer, LinkedChunks& linked,
                  const std::function<void(uint64_t)>& advance) {
  check_control(run.control);
  if (link_from_store(file, chunk_places, staging_dir, buffer, linked)) {
    advance(file.size);
    return;
  }
  StagedFile staged(staging_dir, file.path);
  Sha256 whole;
  for (const ChunkPair& chunk : file.chunks) {
    check_control(run.control);
    std::optional<std::string_view> bytes = local_copy(chunk_places, chunk, buffer);
    std::string fetched;
    if (!bytes) {
      const auto it = chunk_places.find(chunk.hash);
      if (it != chunk_places.end()) {
        if (const auto* store = std::get_if<StoreFile>(&it->second)) {
          std::error_code ignored;
          std::filesystem::remove(store->path, ignored);
        }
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

IndexedFile indexed_file(const std::filesystem::path& install_dir, const ManifestFile& file) {
  struct stat st {};
  if (::stat(install_file_path(staging_dir(install_dir), file.path).c_str(), &st) != 0 &&
      ::stat(install_file_path(install_dir, file.path).c_str(), &st) != 0) {
    throw system_error(errno);
  }
  return {uint64_t(st.st_size), modification_time(st), file.sha256};
}

}  // namespace

void assemble_files(const PhaseContext& run, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::unordered_set<std::string>& patched_paths,
                    const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir) {
  std::vector<const ManifestFile*> files;
  uint64_t total = 0;
  for (const ManifestFile* file : files_to_fix) {
    if (patched_paths.contains(file->path)) continue;
    files.push_back(file);
    total += file->size;
  }

  // Several files are made at once, each by one thread from its first chunk to its last. The
  // reports share one lock, so they never overlap and their count only grows. At most as many
  // threads as downloads, since a chunk without a good local copy is fetched again.
  std::mutex lock;
  uint64_t done = 0;
  std::vector<std::exception_ptr> failed(files.size());
  std::atomic<size_t> first_failed{files.size()};
  const size_t workers = worker_count(kMaxDownloads);
  std::vector<ChunkBuffer> buffers(workers);
  LinkedChunks linked;
  if (!files.empty()) create_dirs(staging_dir);
  struct Abandoned {};  // a file after the first failure, given up half way
  for_each_on_workers(files.size(), workers, [&](size_t i, size_t worker) {
    // Nothing after a file that failed is made: the run ends with the first failure in order.
    if (i > first_failed.load()) return;
    try {
      assemble_one(run, *files[i], chunk_places, staging_dir, buffers[worker], linked,
                   [&](uint64_t n) {
                     if (i > first_failed.load()) throw Abandoned{};
                     std::lock_guard guard(lock);
                     done += n;
                     send_progress(run.progress, run.build, InstallPhase::Assembling, done, total,
                                   0, 0, run.run_total.load(), 0);
                   });
    } catch (const Abandoned&) {
    } catch (...) {
      failed[i] = std::current_exception();
      for (size_t seen = first_failed.load(); i < seen;) {
        if (first_failed.compare_exchange_weak(seen, i)) break;
      }
    }
  });
  const size_t first = first_failed.load();
  if (first == files.size()) return;
  // As if made one after another: no staged copy of a file after the failed one stays.
  for (size_t i = first + 1; i < files.size(); ++i) {
    try {
      refuse_links_on_the_way(staging_dir, files[i]->path);
      std::error_code ignored;
      std::filesystem::remove(install_file_path(staging_dir, files[i]->path), ignored);
    } catch (const Error&) {
      // A link on the way: nothing of ours to remove there.
    }
  }
  std::rethrow_exception(failed[first]);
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

InstallReport assemble_and_finish(InstallRun& run) {
  assemble_files(run.context(), run.files_to_fix, run.patched_paths, run.chunk_places,
                 staging_dir(run.install_dir));
  const bool changed =
      finish_install(run.context(), run.install_dir, run.manifest, run.files_to_fix,
                     run.paths_to_remove, run.record, !run.record_refreshed);
  InstallReport report = run.report();
  if (!changed) report.downloaded_bytes = report.reused_bytes = 0;
  return report;
}

}  // namespace kvr
