// Content parts: the source the install engine fetches them from, the decoding and proof of one
// chunk part, and the meter that keeps the downloads of a run within the bandwidth limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kvr {

// Fetches any part or patch of a build by its key. Several downloads call it at once from their
// own threads, so implementations must allow concurrent calls. Errors reach the run unchanged.
class PartSource {
 public:
  virtual ~PartSource() = default;

  // The part's whole body exactly as served (still compressed).
  virtual std::string fetch_part(const std::string& key) = 0;
};

// "chunks/{first two hash characters}/{hash}.zst".
std::string part_key(std::string_view hash);

// Decodes a body of one or more whole zstd frames into exactly `size` bytes. A body that is not
// zstd, ends inside a frame, decodes to another length, or is far larger than any encoding of
// `size` bytes throws Corrupt "a downloaded part". Never holds more than `size` decoded bytes.
std::string decode_part(std::string_view body, uint64_t size);

// Fetches the chunk's part, decodes it and proves it against `hash`; a bad part is Corrupt
// "a downloaded part", a failed fetch passes the source's error on.
std::string read_part(PartSource& source, const std::string& hash, uint64_t size);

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

}  // namespace kvr
