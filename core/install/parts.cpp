#include "core/install/parts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // the stable output buffer
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/install/below.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/fastcdc.hpp"
#include "core/install/install_run.hpp"
#include "core/install/manifest.hpp"

namespace kvr {

namespace {

// Room above ZSTD_compressBound for a chunk split into several frames (each frame adds a header
// and a checksum of a few bytes) or carrying a skippable frame.
constexpr uint64_t kFrameSlack = 64 * 1024;

Error bad_part() { return Error(Corrupt{"a downloaded part"}); }

// The bandwidth wait; a stop request cuts it short. The part that was already fetched is stored
// either way.
void wait_for_bandwidth(BandwidthMeter::Clock::duration wait, const InstallControl& control) {
  if (wait <= BandwidthMeter::Clock::duration::zero()) return;
  control.wait_until_or_cancelled(BandwidthMeter::Clock::now() + wait);
}

}  // namespace

ChunkBuffer::~ChunkBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

char* ChunkBuffer::room(size_t size) {
  if (size > capacity_ || !data_) {
    // Pages of its own, not the allocator's: a buffer let go of leaves nothing behind in a
    // thread's arena, and room not yet written costs no memory.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t capacity = std::max<size_t>((size + page - 1) / page * page, page);
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw system_error(errno);
    if (data_) ::munmap(data_, capacity_);
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }
  return data_;
}

void PartSource::fetch_part_into(const std::string& key, BodySink& body) {
  const std::string bytes = fetch_part(key);
  body.begin();
  body.add(bytes);
}

void PartBuffers::FreeDecoder::operator()(ZSTD_DCtx_s* d) const { ZSTD_freeDCtx(d); }

PartBuffers::PartBuffers() : decoder_(ZSTD_createDCtx()) {
  // The decoded bytes go straight into `decoded`, which is their window: no buffer of the
  // decoder's own.
  if (!decoder_ || ZSTD_isError(ZSTD_DCtx_setParameter(decoder_.get(), ZSTD_d_stableOutBuffer, 1)))
    throw system_error(ENOMEM);
}

PartBuffers::~PartBuffers() = default;

namespace {

// Decodes a part's body as it arrives into exactly its declared size. A bad body is only noted,
// and what follows it dropped: the fetch goes on to its end as it would for a good one, and
// `finish` then fails.
class PartDecoder : public BodySink {
 public:
  PartDecoder(PartBuffers& buffers, uint64_t size)
      : buffers_(buffers),
        size_(size),
        // No chunk of a build is larger than the chunker cuts, whatever the manifest claims.
        bad_(size > kLauncherChunkSizes.max_size),
        bound_(bad_ ? 0 : ZSTD_compressBound(size_t(size)) + kFrameSlack) {}

  void begin() override {
    received_ = 0;
    last_ = 1;
    if (size_ > kLauncherChunkSizes.max_size) return;
    bad_ = ZSTD_isError(ZSTD_DCtx_reset(buffers_.decoder(), ZSTD_reset_session_only));
    // Room for exactly the declared size: a frame decoding to more fails there.
    out_ = {buffers_.decoded.room(size_t(size_)), size_t(size_), 0};
  }

  void add(std::string_view block) override {
    received_ += block.size();
    if (received_ > bound_) bad_ = true;
    if (bad_) return;
    ZSTD_inBuffer in{block.data(), block.size(), 0};
    while (in.pos < in.size) {
      if (!step(in)) return;
    }
  }

  // The decoded bytes, or Corrupt: a body that is empty, far larger than any encoding of the
  // size, not zstd, ending inside a frame or decoding to another length.
  std::string_view finish() {
    if (received_ == 0) bad_ = true;
    // Whatever the decoder still holds, with no more to read.
    for (ZSTD_inBuffer none{nullptr, 0, 0}; !bad_ && last_ != 0;) {
      if (!step(none)) break;
    }
    if (bad_ || last_ != 0 || out_.pos != size_) throw bad_part();
    return {static_cast<const char*>(out_.dst), out_.pos};
  }

 private:
  // One call of the decoder; false when it made no progress or failed (then the body is bad).
  bool step(ZSTD_inBuffer& in) {
    const size_t in_before = in.pos;
    const size_t out_before = out_.pos;
    last_ = ZSTD_decompressStream(buffers_.decoder(), &out_, &in);
    if (ZSTD_isError(last_)) bad_ = true;
    if (bad_) return false;
    // No progress with bytes left to read: the decoder refuses them.
    if (in.pos == in_before && out_.pos == out_before) {
      if (in.pos < in.size) bad_ = true;
      return false;
    }
    return true;
  }

  PartBuffers& buffers_;
  const uint64_t size_;
  bool bad_;
  const uint64_t bound_;
  uint64_t received_ = 0;
  size_t last_ = 1;  // 0 when the frame read last has ended and is flushed
  ZSTD_outBuffer out_{nullptr, 0, 0};
};

}  // namespace

std::filesystem::path store_chunk(const std::filesystem::path& store_dir, const std::string& hash,
                                  std::string_view bytes) {
  const std::string temp_name = fmt::format("{}.part", hash);
  const auto temp = store_dir / temp_name;
  const auto path = store_dir / hash;
  // A link planted at the temporary name is replaced, never written through; the rename
  // replaces one at the chunk's name.
  Fd fd = create_file_below(store_dir, temp_name);
  write_all(fd.get(), bytes);
  fd.close();
  if (::rename(temp.c_str(), path.c_str()) != 0) throw system_error(errno);
  return path;
}

std::string part_key(std::string_view hash) {
  return fmt::format("chunks/{}/{}.zst", hash.substr(0, 2), hash);
}

std::string_view decode_part(std::string_view body, uint64_t size, PartBuffers& buffers) {
  try {
    PartDecoder decoder(buffers, size);
    decoder.begin();
    decoder.add(body);
    return decoder.finish();
  } catch (const std::bad_alloc&) {
    throw system_error(ENOMEM);
  }
}

std::string decode_part(std::string_view body, uint64_t size) {
  PartBuffers buffers;
  return std::string(decode_part(body, size, buffers));
}

std::string_view read_part(PartSource& source, const std::string& hash, uint64_t size,
                           PartBuffers& buffers) {
  PartDecoder decoder(buffers, size);
  source.fetch_part_into(part_key(hash), decoder);
  const std::string_view bytes = decoder.finish();
  if (sha256_hex(bytes) != hash) throw bad_part();
  return bytes;
}

std::string read_part(PartSource& source, const std::string& hash, uint64_t size) {
  PartBuffers buffers;
  return std::string(read_part(source, hash, size, buffers));
}

std::vector<PartToFetch> parts_to_fetch(const std::vector<const ManifestFile*>& files_to_fix,
                                        const std::unordered_set<std::string>& patched_paths,
                                        const ChunkPlaces& chunk_places) {
  std::vector<PartToFetch> parts;
  std::unordered_set<std::string> planned;
  for (const ManifestFile* file : files_to_fix) {
    if (patched_paths.contains(file->path)) continue;
    for (const ChunkPair& chunk : file->chunks) {
      if (chunk_places.contains(chunk.hash) || !planned.insert(chunk.hash).second) continue;
      parts.push_back({chunk.hash, chunk.size});
    }
  }
  return parts;
}

uint64_t reused_bytes(const std::vector<const ManifestFile*>& files_to_fix,
                      const std::unordered_set<std::string>& patched_paths,
                      const std::vector<PartToFetch>& parts) {
  uint64_t assembled = 0;
  for (const ManifestFile* file : files_to_fix) {
    if (!patched_paths.contains(file->path)) assembled += file->size;
  }
  uint64_t fetched = 0;
  for (const auto& p : parts) fetched += p.size;
  return assembled > fetched ? assembled - fetched : 0;
}

std::vector<StoredPart> download_parts(const PhaseContext& phase,
                                       const std::filesystem::path& store_dir,
                                       const std::vector<PartToFetch>& parts, const PartSink& sink,
                                       const std::function<void(const StoredPart&)>& on_stored) {
  uint64_t total = 0;
  for (const auto& p : parts) total += p.size;
  if (total != 0) {
    send_progress(phase.progress, phase.build, InstallPhase::Downloading, 0, total, 0, 0,
                  phase.run_total.load(), 0);
  }
  BandwidthMeter meter;

  std::mutex lock;  // the done counter, the reports and the results
  uint64_t done = 0;
  std::vector<std::variant<StoredPart, std::exception_ptr>> results;
  results.reserve(parts.size());
  std::atomic<size_t> next{0};

  auto download = [&](const PartToFetch& part, PartBuffers& buffers) {
    check_control(phase.control);
    const std::string_view bytes = read_part(phase.source, part.hash, part.size, buffers);
    wait_for_bandwidth(meter.arrive(part.size, phase.control.bandwidth_limit()), phase.control);
    // Each part has a place of its own, so the workers write in parallel; what the run records
    // stays under the lock.
    ChunkPlace place =
        sink ? sink(part, bytes) : StoreFile{store_chunk(store_dir, part.hash, bytes)};
    std::lock_guard guard(lock);
    done += part.size;
    const uint64_t run_total = phase.run_total.fetch_add(part.size) + part.size;
    send_progress(phase.progress, phase.build, InstallPhase::Downloading, done, total, 0, 0,
                  run_total, meter.rate(done));
    results.emplace_back(StoredPart{part.hash, std::move(place)});
    if (on_stored) on_stored(std::get<StoredPart>(results.back()));
  };
  auto worker = [&] {
    // Kept from one part to the next: once a worker has held a part as large, the next needs no
    // memory of its own.
    std::optional<PartBuffers> buffers;
    for (size_t i; (i = next.fetch_add(1)) < parts.size();) {
      try {
        if (!buffers) buffers.emplace();
        download(parts[i], *buffers);
      } catch (...) {
        std::lock_guard guard(lock);
        results.emplace_back(std::current_exception());
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(kMaxDownloads, parts.size());
    for (size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  }

  std::vector<StoredPart> stored;
  stored.reserve(results.size());
  for (auto& r : results) {
    if (auto* e = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*e);
    stored.push_back(std::move(std::get<StoredPart>(r)));
  }
  return stored;
}

BandwidthMeter::Clock::duration BandwidthMeter::arrive(uint64_t size, uint64_t limit,
                                                       Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bytes_ += size;
  if (limit == 0) return Clock::duration::zero();
  const std::chrono::duration<double> target(double(bytes_) / double(limit));
  const auto elapsed = now > start_ ? now - start_ : Clock::duration::zero();
  const auto target_d = std::chrono::duration_cast<Clock::duration>(target);
  return elapsed < target_d ? target_d - elapsed : Clock::duration::zero();
}

uint64_t BandwidthMeter::rate(uint64_t done_bytes, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  double seconds = now > start_ ? std::chrono::duration<double>(now - start_).count() : 0.0;
  if (seconds < 0.001) seconds = 0.001;
  const double r = double(done_bytes) / seconds;
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(r);
}

}  // namespace kvr
