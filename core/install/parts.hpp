// Content parts: the source the install engine fetches them from, the decoding and proof of one
// chunk part, and the meter that keeps the downloads of a run within the bandwidth limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/install/progress.hpp"

struct ZSTD_DCtx_s;

namespace kvr {

// Bytes kept by one worker from one chunk or part to the next: grown to the largest it has held,
// never zero-filled, and given back to the system whole when it grows or goes, so a worker that
// has held a chunk as large needs no new memory for the next.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ~ChunkBuffer();
  ChunkBuffer(ChunkBuffer&& other) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;

  // Room for `size` bytes; what it held is lost when it grows.
  char* room(size_t size);

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// Receives a part's body block by block as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A new attempt begins: the body comes again from its start.
  virtual void begin() = 0;
  virtual void add(std::string_view block) = 0;
};

// Fetches any part or patch of a build by its key. Several downloads call it at once from their
// own threads, so implementations must allow concurrent calls. Errors reach the run unchanged.
class PartSource {
 public:
  virtual ~PartSource() = default;

  // The part's whole body exactly as served (still compressed).
  virtual std::string fetch_part(const std::string& key) = 0;
  // The same body handed to `body` as it arrives, so that it need not be held whole; by default
  // fetched whole and handed over at once.
  virtual void fetch_part_into(const std::string& key, BodySink& body);
};

// What one download keeps from one part to the next: the decoder and the decoded bytes.
class PartBuffers {
 public:
  PartBuffers();
  ~PartBuffers();
  PartBuffers(const PartBuffers&) = delete;
  PartBuffers& operator=(const PartBuffers&) = delete;

  ChunkBuffer decoded;
  ZSTD_DCtx_s* decoder() const { return decoder_.get(); }

 private:
  struct FreeDecoder {
    void operator()(ZSTD_DCtx_s* d) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, FreeDecoder> decoder_;
};

// "chunks/{first two hash characters}/{hash}.zst".
std::string part_key(std::string_view hash);

// Decodes a body of one or more whole zstd frames into exactly `size` bytes. A body that is not
// zstd, ends inside a frame, decodes to another length, or is far larger than any encoding of
// `size` bytes, or declares a size above the chunker's largest chunk throws Corrupt "a downloaded
// part". The output's room is `size` bytes, touched only as far as the body decodes.
std::string decode_part(std::string_view body, uint64_t size);
// The same with the decoder and the output of `buffers`; the bytes stay there until their next use.
std::string_view decode_part(std::string_view body, uint64_t size, PartBuffers& buffers);

// Fetches the chunk's part, decodes it and proves it against `hash`; a bad part is Corrupt
// "a downloaded part", a failed fetch passes the source's error on.
std::string read_part(PartSource& source, const std::string& hash, uint64_t size);
// The same in `buffers`, the body decoded as it arrives; the bytes stay there until their next
// use.
std::string_view read_part(PartSource& source, const std::string& hash, uint64_t size,
                           PartBuffers& buffers);

// Average download rate since the phase began, shared by its downloads.
class BandwidthMeter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BandwidthMeter(Clock::time_point start = Clock::now()) : start_(start) {}

  // Counts `size` more bytes and returns how long the download that brought them must wait so
  // that the phase stays at or below `limit` bytes per second on average (0: no limit).
  Clock::duration arrive(uint64_t size, uint64_t limit, Clock::time_point now = Clock::now());

  // `done_bytes` per second since the start, taking at least one millisecond as elapsed.
  uint64_t rate(uint64_t done_bytes, Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point start_;
  uint64_t bytes_ = 0;
};

// At most this many parts are in flight at once, whatever the machine.
inline constexpr size_t kMaxDownloads = 8;

struct PartToFetch {
  std::string hash;
  uint64_t size = 0;
};

struct ManifestFile;

// Where a copy of a chunk's bytes can be read on disk; a hint only, proven before use.
struct StoreFile {
  std::filesystem::path path;  // a chunk store file: the whole file is the chunk
};
struct FileRange {
  std::filesystem::path path;
  uint64_t offset = 0;
  uint64_t length = 0;
};
using ChunkPlace = std::variant<StoreFile, FileRange>;
using ChunkPlaces = std::unordered_map<std::string, ChunkPlace>;

// Of a file being made, by manifest path: for each of its chunks, whether its staged copy already
// holds it.
using StagedChunks = std::unordered_map<std::string, std::vector<char>>;

struct StoredPart {
  std::string hash;
  ChunkPlace place;  // where its bytes went
};

// Writes a downloaded chunk into the chunk store: "{hash}.part", then renamed to the hash.
// Returns the chunk's file; throws the system error.
std::filesystem::path store_chunk(const std::filesystem::path& store_dir, const std::string& hash,
                                  std::string_view bytes);

// Puts the proven bytes of a downloaded part where they belong and says where they can be read
// again; called on the download's own thread, several at once.
using PartSink = std::function<ChunkPlace(const PartToFetch& part, std::string_view bytes)>;

// What the phases after indexing share: the source, the control, the reports and the run total
// of fetched bytes.
struct PhaseContext {
  PartSource& source;
  const InstallControl& control;
  const ProgressCallback& progress;
  std::string build;
  std::atomic<uint64_t>& run_total;
};

// The distinct chunks not on disk of the files still to make (patched ones skipped), in order of
// first use.
std::vector<PartToFetch> parts_to_fetch(const std::vector<const ManifestFile*>& files_to_fix,
                                        const std::unordered_set<std::string>& patched_paths,
                                        const ChunkPlaces& chunk_places);

// Bytes of the files to assemble that need no download: their sizes minus the parts' (not below 0).
uint64_t reused_bytes(const std::vector<const ManifestFile*>& files_to_fix,
                      const std::unordered_set<std::string>& patched_paths,
                      const std::vector<PartToFetch>& parts);

// Fetches, decodes and proves the parts on up to kMaxDownloads threads, in list order, within
// the control's bandwidth limit, and hands each to `sink`, by default store_chunk into
// `store_dir`. Counting and reporting happen under one lock, so reports never overlap;
// `on_stored`, when given, is called under that lock too, after the part's report. Every
// download runs to its end even after another failed; then the first error in order of
// finishing is thrown, else the stored parts are returned in that order.
std::vector<StoredPart> download_parts(
    const PhaseContext& run, const std::filesystem::path& store_dir,
    const std::vector<PartToFetch>& parts, const PartSink& sink = {},
    const std::function<void(const StoredPart&)>& on_stored = {});

}  // namespace kvr
