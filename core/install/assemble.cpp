#include "core/install/assemble.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>
#include <memory>
#include <optional>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/install/below.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/install_run.hpp"
#include "core/install/manifest.hpp"
#include "core/log.hpp"

namespace kvr {

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;  // see write_all

// The staged copy behind a 1 MiB buffer; a chunk larger than what is left goes straight through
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
        return;
      }
    }
    std::copy(bytes.begin(), bytes.end(), buffer_.get() + used_);
    used_ += bytes.size();
  }

  void close() {
    flush();
    fd_.close();
  }

 private:
  void flush() {
    write_all(fd_.get(), std::string_view(buffer_.get(), used_));
    used_ = 0;
  }

  Fd fd_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

// Exactly `length` bytes at `offset`, or none when the file cannot give them. A store file must
// be the chunk and nothing more.
std::optional<std::string> read_range(const std::filesystem::path& path, uint64_t offset,
                                      uint64_t length, bool whole_file) {
  // A store entry is a file of ours: a link or a pipe planted there is not read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (whole_file ? O_NOFOLLOW | O_NONBLOCK : 0)));
  if (fd.get() < 0) return std::nullopt;
  if (whole_file) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != length) {
      return std::nullopt;
    }
  }
  std::string bytes(size_t(length), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  return bytes;
}

// The chunk's bytes from its place on disk when they prove out; none otherwise.
std::optional<std::string> local_copy(const ChunkPlaces& places, const ChunkPair& chunk) {
  const auto it = places.find(chunk.hash);
  if (it == places.end()) return std::nullopt;
  std::optional<std::string> bytes;
  if (const auto* store = std::get_if<StoreFile>(&it->second)) {
    bytes = read_range(store->path, 0, chunk.size, true);
  } else {
    const auto& range = std::get<FileRange>(it->second);
    if (range.length == chunk.size)
      bytes = read_range(range.path, range.offset, range.length, false);
  }
  if (bytes && sha256_hex(*bytes) == chunk.hash) return bytes;
  return std::nullopt;
}

// Reads and proves the chunks of the files to assemble a few ahead of the writer, on threads of
// their own, so that the proof of one chunk overlaps the write and whole-file hash of the one
// before. The writer still takes them strictly in order; only reading runs ahead.
class ChunkProver {
 public:
  static constexpr size_t kAhead = 6;  // at most this many chunks (4 MiB each) held ahead

  ChunkProver(const ChunkPlaces& places, std::vector<const ChunkPair*> order)
      : places_(places), order_(std::move(order)) {
    while (pending_.size() < kAhead && next_ < order_.size()) start();
  }
  ChunkProver(const ChunkProver&) = delete;
  ChunkProver& operator=(const ChunkProver&) = delete;

  // The proven local copy of the next chunk in order, or none.
  std::optional<std::string> take() {
    std::optional<std::string> bytes = pending_.front().get();
    pending_.pop_front();
    if (next_ < order_.size()) start();
    return bytes;
  }

 private:
  void start() {
    const ChunkPair* chunk = order_[next_++];
    pending_.push_back(
        std::async(std::launch::async, [this, chunk] { return local_copy(places_, *chunk); }));
  }

  const ChunkPlaces& places_;
  std::vector<const ChunkPair*> order_;
  size_t next_ = 0;
  std::deque<std::future<std::optional<std::string>>> pending_;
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

void assemble_files(const PhaseContext& run, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::unordered_set<std::string>& patched_paths,
                    const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir) {
  uint64_t total = 0;
  for (const ManifestFile* file : files_to_fix) {
    if (!patched_paths.contains(file->path)) total += file->size;
  }
  uint64_t done = 0;
  std::vector<const ChunkPair*> order;
  for (const ManifestFile* file : files_to_fix) {
    if (patched_paths.contains(file->path)) continue;
    for (const ChunkPair& chunk : file->chunks) order.push_back(&chunk);
  }
  ChunkProver prover(chunk_places, std::move(order));
  if (!files_to_fix.empty()) create_dirs(staging_dir);

  for (const ManifestFile* file : files_to_fix) {
    if (patched_paths.contains(file->path)) continue;
    check_control(run.control);
    StagedFile staged(staging_dir, file->path);
    Sha256 whole;

    for (const ChunkPair& chunk : file->chunks) {
      std::optional<std::string> bytes = prover.take();
      if (!bytes) {
        const auto it = chunk_places.find(chunk.hash);
        if (it != chunk_places.end()) {
          if (const auto* store = std::get_if<StoreFile>(&it->second)) {
            std::error_code ignored;
            std::filesystem::remove(store->path, ignored);
          }
        }
        bytes = read_part(run.source, chunk.hash, chunk.size);
        run.run_total.fetch_add(chunk.size);
      }
      staged.write(*bytes);
      whole.update(*bytes);
      done += chunk.size;
      send_progress(run.progress, run.build, InstallPhase::Assembling, done, total, 0, 0,
                    run.run_total.load(), 0);
    }
    staged.close();
    if (whole.hex() != file->sha256) throw Error(Corrupt{file->path});
  }
}

bool finish_install(const PhaseContext& run, const std::filesystem::path& install_dir,
                    const Manifest& manifest, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::vector<std::string>& paths_to_remove) {
  const uint64_t n = manifest.files.size();
  send_progress(run.progress, run.build, InstallPhase::Finishing, 1, 1, n, n, run.run_total.load(),
                0);

  InstallIndex index{manifest.build, manifest, {}};
  for (const ManifestFile& file : manifest.files) {
    index.files[file.path] = indexed_file(install_dir, file);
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
    write_install_index(install_dir, index);
  }

  std::error_code ec;
  std::filesystem::remove_all(chunk_store_dir(install_dir), ec);  // links removed, not followed
  if (ec)
    append_log(fmt::format("remove the chunk store of {}: {}", install_dir.string(), ec.message()));
  return changes;
}

InstallReport assemble_and_finish(InstallRun& run) {
  assemble_files(run.context(), run.files_to_fix, run.patched_paths, run.chunk_places,
                 staging_dir(run.install_dir));
  const bool changed = finish_install(run.context(), run.install_dir, run.manifest,
                                      run.files_to_fix, run.paths_to_remove);
  InstallReport report = run.report();
  if (!changed) report.downloaded_bytes = report.reused_bytes = 0;
  return report;
}

}  // namespace kvr
