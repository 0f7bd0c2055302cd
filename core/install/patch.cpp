#include "core/install/patch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // the stable output buffer
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/install/below.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/install_run.hpp"
#include "core/install/manifest.hpp"
#include "core/install/workers.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

// Patch bytes given to the decoder per call, and how much output it makes between two releases
// of the mapped pages.
constexpr size_t kFeedStep = 1024;  // a few blocks: a small patch makes much output
constexpr size_t kDropStep = 8 << 20;
// The largest block in which the page cache keeps a file (a huge page), each aligned to its size.
constexpr size_t kCacheBlock = 2 << 20;
// Patches applied side by side hold their bytes and the mapped pages of two files (a drop step's
// worth of each); together they stay within this budget, though one patch always goes ahead.
constexpr uint64_t kPatchMemory = 160 << 20;

uint64_t memory_of(const Patch& patch) { return patch.size + 2 * kDropStep; }

// Admits patches while their memory fits the budget.
class MemoryGate {
 public:
  void enter(uint64_t bytes) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return used_ == 0 || used_ + bytes <= kPatchMemory; });
    used_ += bytes;
  }
  void leave(uint64_t bytes) {
    {
      std::lock_guard guard(lock_);
      used_ -= bytes;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t used_ = 0;
};

// A read-only view of a whole file.
class Mapping {
 public:
  explicit Mapping(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw system_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw system_error(errno);
    if (!S_ISREG(st.st_mode))
      throw system_error(EINVAL, fmt::format("{} is not a file", path.string()));
    size_ = size_t(st.st_size);
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) throw system_error(errno);
    data_ = p;
  }
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const void* data() const { return data_; }
  size_t size() const { return size_; }
  void drop_pages() const {
    if (data_) ::madvise(data_, size_, MADV_DONTNEED);
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The output file mapped for writing at its largest allowed size, its space reserved first so
// that a full disk is an error here and not a fault while the mapping is written.
class OutputMapping {
 public:
  OutputMapping(int fd, uint64_t size) : fd_(fd), size_(size_t(size)) {
    if (size_ == 0) {
      data_ = &empty_;
      return;
    }
    if (const int rc = ::posix_fallocate(fd, 0, off_t(size)); rc != 0) throw system_error(rc);
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw system_error(errno);
    data_ = p;
    mapped_ = true;
  }
  ~OutputMapping() {
    if (mapped_) ::munmap(data_, size_);
  }
  OutputMapping(const OutputMapping&) = delete;
  OutputMapping& operator=(const OutputMapping&) = delete;

  void* data() const { return data_; }
  void drop_pages() const {
    if (mapped_) ::madvise(data_, size_, MADV_DONTNEED);
  }
  // Only a hint: the flush before the swap is what makes the bytes safe. Called with the pages
  // unmapped, since cleaning pages still mapped costs every thread a TLB flush per page.
  void start_write_back(size_t offset, size_t length) const {
    if (mapped_) ::sync_file_range(fd_, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
  }
  // Unmaps and cuts the file to the bytes actually decoded.
  void close(size_t length) {
    if (mapped_) ::munmap(data_, size_);
    mapped_ = false;
    if (::ftruncate(fd_, off_t(length)) != 0) throw system_error(errno);
  }

 private:
  int fd_;
  size_t size_;
  void* data_ = nullptr;
  bool mapped_ = false;
  char empty_ = 0;
};

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error zstd_error(size_t code) {
  return message_error(fmt::format("patch: {}", ZSTD_getErrorName(code)));
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t missing_bytes(const ManifestFile& file, const ChunkPlaces& chunk_places) {
  uint64_t missing = 0;
  for (const ChunkPair& chunk : file.chunks) {
    if (!chunk_places.contains(chunk.hash)) missing += chunk.size;
  }
  return missing;
}

void drop_patch(const PlannedPatch& p, std::string_view why) {
  append_log(fmt::format("patch {} for {} dropped: {}", p.patch->key, p.file->path, why));
}

}  // namespace

std::string apply_patch(const std::filesystem::path& old_file, std::string_view patch,
                        const std::filesystem::path& output, uint64_t max_size) {
  Mapping old(old_file);
  create_dirs(output.parent_path());

  // One whole frame and nothing after it: the reference prefix covers the first frame only.
  const size_t frame = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
  if (ZSTD_isError(frame)) throw message_error("patch: not one whole zstd frame");
  if (frame != patch.size()) throw message_error("patch: data after its frame");

  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw message_error("patch: out of memory");
  size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31);
  if (ZSTD_isError(rc)) throw zstd_error(rc);
  // The output file itself is the decoder's window, so a patch of a large file costs no buffer
  // of the file's size.
  rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);
  if (ZSTD_isError(rc)) throw zstd_error(rc);
  rc = ZSTD_DCtx_refPrefix(dctx.get(), old.data(), old.size());
  if (ZSTD_isError(rc)) throw zstd_error(rc);

  Fd out = create_file_below(output.parent_path(), output.filename().string(), O_RDWR);
  OutputMapping target(out.get(), max_size);

  ZSTD_outBuffer o{target.data(), size_t(max_size), 0};
  ZSTD_inBuffer in{patch.data(), 0, 0};
  const auto* made = static_cast<const char*>(target.data());
  Sha256 sha;
  size_t dropped_at = 0;
  size_t written_back = 0;  // write-back is started for the output below this
  for (size_t last = 1; last != 0;) {
    in.size = std::min(patch.size(), in.pos + kFeedStep);
    const size_t in_before = in.pos;
    const size_t out_before = o.pos;
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (o.pos == o.size && (ZSTD_isError(last) || (last != 0 && in.pos == in_before))) {
      throw message_error("patch: decodes to more than the file's size");
    }
    if (ZSTD_isError(last)) throw zstd_error(last);
    if (last != 0 && in.pos == in_before && o.pos == out_before && in.size == patch.size()) {
      throw message_error("patch: cut off inside its frame");
    }
    // Output before `o.pos` is final: hashed now, while it is still in the processor's cache,
    // instead of read back afterwards.
    sha.update(made + out_before, o.pos - out_before);
    // Pages of both files stay in the page cache; letting go of them here keeps the process
    // small, and the few that later matches reach are mapped in again. The disk starts on the
    // finished output early, so the flush before the swap has little left to wait for. It gets
    // only whole blocks of the page cache behind the decoder: a block cleaned while the decoder
    // was still filling it is dirtied again and written twice.
    if (o.pos - dropped_at >= kDropStep) {
      old.drop_pages();
      target.drop_pages();
      const size_t whole = o.pos / kCacheBlock * kCacheBlock;
      if (whole > written_back) {
        target.start_write_back(written_back, whole - written_back);
        written_back = whole;
      }
      dropped_at = o.pos;
    }
  }
  target.close(o.pos);
  out.close();
  return sha.hex();
}

std::vector<PlannedPatch> plan_patches(const std::vector<const ManifestFile*>& files_to_fix,
                                       const ChunkPlaces& chunk_places,
                                       const std::optional<std::string>& installed_build,
                                       const std::filesystem::path& install_dir) {
  std::vector<PlannedPatch> planned;
  if (!installed_build) return planned;
  for (const ManifestFile* file : files_to_fix) {
    if (file->patches.empty()) continue;
    const uint64_t missing = missing_bytes(*file, chunk_places);
    for (const Patch& patch : file->patches) {
      if (patch.from != *installed_build || patch.size >= missing) continue;
      // Only the first qualifying patch is considered, even when its old file is gone.
      auto old_file = install_file_path(install_dir, file->path);
      if (is_regular(old_file)) planned.push_back({file, &patch, std::move(old_file)});
      break;
    }
  }
  return planned;
}

std::unordered_set<std::string> run_patches(const PhaseContext& run,
                                            const std::vector<PlannedPatch>& planned,
                                            const std::filesystem::path& staging_dir) {
  std::unordered_set<std::string> patched;
  uint64_t total = 0;
  for (const auto& p : planned) total += p.patch->size;
  std::mutex lock;  // the received count, the reports and `patched`
  uint64_t received = 0;
  const auto report = [&] {
    send_progress(run.progress, run.build, InstallPhase::Patching, received, total, 0, 0,
                  run.run_total.load(), 0);
  };

  // Patches of different files are fetched and applied side by side, no more at once than
  // downloads. A failure ends the phase with the first failing patch in order; none after it is
  // started.
  std::vector<std::exception_ptr> failed(planned.size());
  std::atomic<size_t> first_failed{planned.size()};
  MemoryGate gate;
  const auto apply_one = [&](const PlannedPatch& p) {
    gate.enter(memory_of(*p.patch));
    struct Leave {
      MemoryGate& gate;
      uint64_t bytes;
      ~Leave() { gate.leave(bytes); }
    } leave{gate, memory_of(*p.patch)};
    check_control(run.control);
    {
      std::lock_guard guard(lock);
      report();
    }
    const std::string bytes = run.source.fetch_part(p.patch->key);
    {
      std::lock_guard guard(lock);
      received += bytes.size();
      run.run_total.fetch_add(bytes.size());
      report();
    }

    // A body longer than the patch cannot be it; refusing it early also spares the hash.
    if (bytes.size() != p.patch->size || sha256_hex(bytes) != p.patch->sha256) {
      drop_patch(p, "its bytes did not check out");
      return;
    }
    const auto staged = install_file_path(staging_dir, p.file->path);
    std::string made;
    try {
      made = apply_patch(p.old_file, bytes, staged, p.file->size);
    } catch (const Error& e) {
      drop_patch(p, e.text());
      std::error_code ignored;
      std::filesystem::remove(staged, ignored);
      return;
    }
    if (made == p.file->sha256) {
      std::lock_guard guard(lock);
      patched.insert(p.file->path);
    } else {
      drop_patch(p, "its result did not check out");
      std::error_code ignored;
      std::filesystem::remove(staged, ignored);
    }
  };
  for_each_on_workers(planned.size(), worker_count(kMaxDownloads), [&](size_t i, size_t) {
    if (i > first_failed.load()) return;
    try {
      apply_one(planned[i]);
    } catch (...) {
      failed[i] = std::current_exception();
      for (size_t seen = first_failed.load(); i < seen;) {
        if (first_failed.compare_exchange_weak(seen, i)) break;
      }
    }
  });
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  return patched;
}

void patch_files(InstallRun& run) {
  // Indexing left in staging only the copies whose chunks this run takes.
  const auto planned =
      plan_patches(run.files_to_fix, run.chunk_places, run.record.build, run.install_dir);
  run.patched_paths = run_patches(run.context(), planned, staging_dir(run.install_dir));
}

}  // namespace kvr
