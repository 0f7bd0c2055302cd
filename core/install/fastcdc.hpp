// FastCDC 2020 content-defined chunking. Boundaries must agree byte for byte with the studio's
// build tooling, so the gear table, the masks and the cut loop follow the published algorithm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kvr {

struct ChunkSizes {
  uint32_t min_size = 0;
  uint32_t avg_size = 0;
  uint32_t max_size = 0;
  uint32_t level = 0;  // normalisation level
};

// What the launcher cuts with: min 256 KiB, average 1 MiB, max 4 MiB, level 1.
inline constexpr ChunkSizes kLauncherChunkSizes{256 * 1024, 1024 * 1024, 4 * 1024 * 1024, 1};

struct Chunk {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t hash = 0;  // the gear hash where the chunk was cut

  bool operator==(const Chunk&) const = default;
};

class FastCdc {
 public:
  // Throws a message error for sizes the masks cannot serve, sizes out of order and a minimum
  // below 2 bytes (which could cut empty chunks).
  explicit FastCdc(const ChunkSizes& sizes);

  // The first chunk of `data` (offset 0): the whole of it once it is no longer than the minimum.
  Chunk cut(std::span<const uint8_t> data) const;

  const ChunkSizes& sizes() const { return sizes_; }

 private:
  ChunkSizes sizes_;
  uint64_t mask_s_;
  uint64_t mask_l_;
  uint64_t mask_s_ls_;
  uint64_t mask_l_ls_;
};

// Every chunk of a buffer, in order.
std::vector<Chunk> chunk_buffer(std::span<const uint8_t> data,
                                const ChunkSizes& sizes = kLauncherChunkSizes);

// Cuts a file chunk by chunk in constant memory, giving exactly the chunks of chunk_buffer over
// the whole file. The bytes of each chunk stay valid until the next call of next().
class FileChunker {
 public:
  struct Piece {
    Chunk chunk;
    std::span<const uint8_t> bytes;
  };

  // Opens `path`; throws the system error.
  explicit FileChunker(const std::filesystem::path& path,
                       const ChunkSizes& sizes = kLauncherChunkSizes);
  ~FileChunker();
  FileChunker(const FileChunker&) = delete;
  FileChunker& operator=(const FileChunker&) = delete;

  // The next chunk, or none at the end of the file; a read error is thrown as the system error.
  std::optional<Piece> next();

 private:
  void refill();

  FastCdc cdc_;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // one past the last byte read
  uint64_t offset_ = 0;
  bool eof_ = false;
};

}  // namespace kvr
