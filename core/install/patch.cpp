#include "core/install/patch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // block by block decoding, a raw-content prefix
#include <zstd.h>
#include <zstd_errors.h>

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

// How much output the decoder makes between two releases of the mapped pages.
constexpr size_t kDropStep = 8 << 20;
// The largest block in which the page cache keeps a file (a huge page). The decoder's own buffer
// is two such blocks; the output goes to the file a whole block at a time.
constexpr size_t kCacheBlock = 2 << 20;
constexpr size_t kBufferBlocks = 2;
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

// The output as the decoder sees it: one range of addresses for the whole file, since a match
// may reach back anywhere into what was decoded. Where the decoder writes is a buffer of
// anonymous pages, two cache blocks; what lies behind it has been written to the file with plain
// writes and is seen through a read-only view of the file, so no page of the output is filled
// with zeros first (as the pages of a mapped file being written are). Each block written moves
// its buffer pages ahead of the decoder, so the buffer is faulted in once per patch.
class OutputWindow {
 public:
  OutputWindow(int fd, uint64_t max_size) : fd_(fd), max_size_(size_t(max_size)) {
    reserved_ = (std::max<size_t>(max_size_, 1) + kCacheBlock - 1) / kCacheBlock * kCacheBlock;
    // Aligned to a block, so that buffer pages move as whole huge pages where there are any.
    void* p = ::mmap(nullptr, reserved_ + kCacheBlock, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw system_error(errno);
    auto* raw = static_cast<char*>(p);
    base_ = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kCacheBlock - 1) /
                                    kCacheBlock * kCacheBlock);
    if (base_ > raw) ::munmap(raw, size_t(base_ - raw));
    ::munmap(base_ + reserved_, size_t(raw + kCacheBlock - base_));
    const size_t buffer = std::min(reserved_, kBufferBlocks * kCacheBlock);
    if (::mmap(base_, buffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) == MAP_FAILED) {
      const int e = errno;
      ::munmap(base_, reserved_);
      throw system_error(e);
    }
  }
  ~OutputWindow() { ::munmap(base_, reserved_); }
  OutputWindow(const OutputWindow&) = delete;
  OutputWindow& operator=(const OutputWindow&) = delete;

  char* at(size_t pos) const { return base_ + pos; }
  // What the decoder may write at `pos`: to the end of its buffer, never past the largest size.
  size_t room(size_t pos) const {
    return std::min(written_ + kBufferBlocks * kCacheBlock, max_size_) - pos;
  }

  // The output below `pos` is final: every whole block of it still in the buffer is written to
  // the file and seen through the view from now on. The disk starts on it at once: a whole
  // block behind the decoder is never dirtied again.
  void advance(size_t pos) {
    while (pos >= written_ + kCacheBlock) {
      char* block = base_ + written_;
      write_all(fd_, std::string_view(block, kCacheBlock));
      ::sync_file_range(fd_, off_t(written_), off_t(kCacheBlock), SYNC_FILE_RANGE_WRITE);
      const size_t ahead = written_ + kBufferBlocks * kCacheBlock;
      if (ahead < reserved_ &&
          ::mremap(block, kCacheBlock, kCacheBlock, MREMAP_MAYMOVE | MREMAP_FIXED, base_ + ahead) ==
              MAP_FAILED) {
        throw system_error(errno);
      }
      if (::mmap(block, kCacheBlock, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, off_t(written_)) ==
          MAP_FAILED) {
        throw system_error(errno);
      }
      written_ += kCacheBlock;
    }
  }
  // Writes what is left of the output, `length` bytes in all.
  void finish(size_t length) {
    advance(length);
    write_all(fd_, std::string_view(base_ + written_, length - written_));
    written_ = length;
  }
  // The view's pages stay in the page cache; letting go of their mapping keeps the process
  // small, and the few that later matches reach are mapped in again.
  void drop_pages() const {
    if (written_ > 0) ::madvise(base_, written_, MADV_DONTNEED);
  }

 private:
  int fd_;
  size_t max_size_;
  size_t reserved_ = 0;
  char* base_ = nullptr;
  size_t written_ = 0;  // in the file; a multiple of kCacheBlock until finish
};

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct DdictFree {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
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

  // Decoded block by block, so that each block lands where the output window has room for it.
  // The old file is the frame's reference prefix, taken as raw content whatever its first bytes.
  // Windows up to 2^31 bytes are allowed: the largest the format has on this machine.
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw message_error("patch: out of memory");
  std::unique_ptr<ZSTD_DDict, DdictFree> prefix;
  size_t rc = 0;
  if (old.size() > 0) {
    prefix.reset(ZSTD_createDDict_advanced(old.data(), old.size(), ZSTD_dlm_byRef,
                                           ZSTD_dct_rawContent, ZSTD_defaultCMem));
    if (!prefix) throw message_error("patch: out of memory");
    rc = ZSTD_decompressBegin_usingDDict(dctx.get(), prefix.get());
  } else {
    rc = ZSTD_decompressBegin(dctx.get());
  }
  if (ZSTD_isError(rc)) throw zstd_error(rc);

  Fd out = create_file_below(output.parent_path(), output.filename().string(), O_RDWR);
  OutputWindow target(out.get(), max_size);

  const char* in = patch.data();
  const char* const in_end = patch.data() + patch.size();
  Sha256 sha;
  size_t pos = 0;
  size_t dropped_at = 0;
  for (size_t need; (need = ZSTD_nextSrcSizeToDecompress(dctx.get())) != 0;) {
    if (need > size_t(in_end - in)) throw message_error("patch: cut off inside its frame");
    const size_t made =
        ZSTD_decompressContinue(dctx.get(), target.at(pos), target.room(pos), in, need);
    if (ZSTD_isError(made)) {
      if (ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall) {
        throw message_error("patch: decodes to more than the file's size");
      }
      throw zstd_error(made);
    }
    in += need;
    // Output before `pos` is final: hashed now, while it is still in the processor's cache,
    // instead of read back afterwards.
    sha.update(target.at(pos), made);
    pos += made;
    target.advance(pos);
    // Pages of the old file stay in the page cache; letting go of them here keeps the process
    // small, and the few that later matches reach are mapped in again.
    if (pos - dropped_at >= kDropStep) {
      old.drop_pages();
      target.drop_pages();
      dropped_at = pos;
    }
  }
  target.finish(pos);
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
