/*
 * Cuts known data with the content-defined chunker and compares the offsets, lengths and hashes
 * with fixed vectors. Once chunk_buffer is held to those vectors, its result serves as the
 * reference for FileChunker, which has to give the same cuts while reading a file piece by piece.
 * The remaining tests cover the edges: constant, short and empty input, size sets the constructor
 * refuses, a file that can't be opened, and how far an insertion disturbs the cuts around it.
 */
#include "core/install/fastcdc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

using testing::random_bytes;
using testing::TempDir;
namespace fs = std::filesystem;

// Makes a view, not a copy: the string behind it must outlive the span and every subspan taken
// from it.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Gives 64 lowercase digits; the zero padding matters, since a byte of 10 must read "0a" and not
// "a".
std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string reference_image() {
  return testing::read_bytes(std::string(KVR_TEST_REFERENCE_DIR) + "/sekien-akashita.jpg");
}

std::vector<uint64_t> lengths(const std::vector<Chunk>& chunks) {
  std::vector<uint64_t> out;
  for (const Chunk& c : chunks) out.push_back(c.length);
  return out;
}

TEST(FastCdc, ReferenceImageWithFullVectors) {
  const std::string image = reference_image();
  // The image is pinned by size and digest first, so another picture stops the test here instead
  // of looking like wrong cuts.
  ASSERT_EQ(image.size(), 109466u);
  ASSERT_EQ(sha256_hex(as_bytes(image)),
            "d9e749d9367fc908876749d6502eb212fee88c9a94892fb07da5ef3ba8bc39ed");

  struct Expected {
    uint64_t offset, length;
    const char* sha256;
    uint64_t hash;
  };
  // The chunks touch and cover the whole image: 21325 + 17140 = 38465 is where the third one
  // starts, and 84766 + 24700 = 109466 is the image size.
  const std::vector<Expected> expected = {
      {0, 21325, "695429afe5937d6c75099f6e587267065a64e9dd83596a3d7386df3ef5a792c2",
       17968276318003433923u},
      {21325, 17140, "17119f7abc183375afdb652248aad0c7211618d263335cc4e4ffc9a31e719bcb",
       8197189939299398838u},
      {38465, 28084, "1545925739c6bfbd6609752a0e6ab61854f14d1fdb9773f08a7f52a13f9362d8",
       13019990849178155730u},
      {66549, 18217, "bbd5b0b284d4e3c2098e92e8e2897e738c669113d06472560188d99a288872a3",
       4509236223063678303u},
      {84766, 24700, "ede34e1a6cb287766e857eb0ed45b9f4b5ad83bb93c597be880c3a2ac91cddbe",
       2504464741100432583u},
  };
  const auto chunks = chunk_buffer(as_bytes(image), {4096, 16384, 65535, 1});
  // Must end the test on a mismatch, because the loop indexes `expected` by the chunk number.
  ASSERT_EQ(chunks.size(), expected.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].offset, expected[i].offset);
    EXPECT_EQ(chunks[i].length, expected[i].length);
    EXPECT_EQ(chunks[i].hash, expected[i].hash);
    EXPECT_EQ(sha256_hex(as_bytes(image).subspan(chunks[i].offset, chunks[i].length)),
              expected[i].sha256);
  }
}

TEST(FastCdc, ReferenceImageLengthsForEverySizeAndLevel) {
  const std::string image = reference_image();
  struct Case {
    ChunkSizes sizes;
    std::vector<uint64_t> lengths;
    std::vector<uint64_t> hashes;  // empty when the reference gives none
  };
  // Each row's lengths add up to the image size, as in 66549 + 42917 = 109466. A new row can be
  // checked the same way.
  const std::vector<Case> cases = {
      {{8192, 32768, 131072, 1}, {66549, 42917}, {15733367461443853673u, 6321136627705800457u}},
      {{4096, 16384, 65535, 0}, {6634, 59915, 25597, 5237, 12083}, {}},
      {{8192, 16384, 32768, 3}, {17350, 19911, 17426, 17519, 19940, 17320}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}/{} level {}", c.sizes.min_size, c.sizes.avg_size,
                             c.sizes.max_size, c.sizes.level));
    const auto chunks = chunk_buffer(as_bytes(image), c.sizes);
    EXPECT_EQ(lengths(chunks), c.lengths);
    if (!c.hashes.empty()) {
      std::vector<uint64_t> hashes;
      for (const Chunk& ch : chunks) hashes.push_back(ch.hash);
      EXPECT_EQ(hashes, c.hashes);
    }
  }
}

TEST(FastCdc, ZeroBytesCutAtTheMaximum) {
  const std::string zeros(10240, '\0');
  // Constant bytes never bring a cut by content here, so each chunk runs to the maximum: 10240 /
  // 1024 = 10 chunks, all with one hash.
  const auto chunks = chunk_buffer(as_bytes(zeros), {64, 256, 1024, 1});
  ASSERT_EQ(chunks.size(), 10u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, i * 1024);
    EXPECT_EQ(chunks[i].length, 1024u);
    EXPECT_EQ(chunks[i].hash, 14169102344523991076u);
  }
}

TEST(FastCdc, ShortAndEmptyInputs) {
  // Empty input gives no chunk at all, rather than one chunk of length 0.
  EXPECT_TRUE(chunk_buffer({}).empty());
  const std::string small(1000, 'x');
  const auto chunks = chunk_buffer(as_bytes(small));
  ASSERT_EQ(chunks.size(), 1u);
  // The whole input comes back as one chunk with hash 0, so this hash can't tell the contents of
  // such chunks apart.
  EXPECT_EQ(chunks[0], (Chunk{0, 1000, 0}));
}

TEST(FastCdc, RefusesSizesOutOfOrderOrWithoutMasks) {
  EXPECT_THROW(FastCdc({0, 16, 32, 1}), Error);
  EXPECT_THROW(FastCdc({1, 64, 1024, 1}), Error) << "a minimum of 1 can cut empty chunks";
  EXPECT_NO_THROW(FastCdc({2, 64, 1024, 1}));
  EXPECT_THROW(FastCdc({4096, 1024, 65536, 1}), Error);
  EXPECT_THROW(FastCdc({16, 32, 64, 1}), Error);  // 2^5 at level 1 needs mask 4
  // These sizes do ascend, so it isn't their order that gets them refused.
  EXPECT_THROW(FastCdc({1 << 20, 1 << 25, 1 << 26, 1}), Error);
}

// Checks each streamed piece against `whole` at the offset it claims and returns the cuts alone.
// `whole` must hold the file's exact bytes, since the comparison reads from it for the length of
// the piece.
std::vector<Chunk> stream_file(const fs::path& path, const ChunkSizes& sizes,
                               std::string_view whole) {
  std::vector<Chunk> out;
  FileChunker chunker(path, sizes);
  while (auto piece = chunker.next()) {
    EXPECT_EQ(piece->bytes.size(), piece->chunk.length);
    EXPECT_TRUE(std::equal(piece->bytes.begin(), piece->bytes.end(),
                           as_bytes(whole).subspan(piece->chunk.offset).begin()))
        << "bytes of the chunk at " << piece->chunk.offset;
    out.push_back(piece->chunk);
  }
  return out;
}

TEST(FastCdc, StreamingAFileGivesTheCutsOfTheWholeBuffer) {
  TempDir dir;
  // 21 MiB plus a little: more than two read blocks, an end that is no block boundary.
  const std::string data = random_bytes(21 * 1024 * 1024 + 12345, 7);
  testing::write_bytes(dir / "data", data);
  for (const ChunkSizes& sizes : {kLauncherChunkSizes, ChunkSizes{4096, 16384, 65535, 1},
                                  ChunkSizes{8192, 16384, 32768, 3}}) {
    SCOPED_TRACE(sizes.avg_size);
    const auto whole = chunk_buffer(as_bytes(data), sizes);
    // Keeps the comparison below from passing on a list with hardly any cuts in it.
    EXPECT_GT(whole.size(), 10u);
    EXPECT_EQ(stream_file(dir / "data", sizes, data), whole);
  }
  const std::string image = reference_image();
  testing::write_bytes(dir / "image", image);
  EXPECT_EQ(stream_file(dir / "image", {4096, 16384, 65535, 1}, image),
            chunk_buffer(as_bytes(image), {4096, 16384, 65535, 1}));
  // With no piece to read the loop in stream_file never runs, which matches the empty result for
  // an empty buffer.
  testing::write_bytes(dir / "empty", "");
  EXPECT_TRUE(stream_file(dir / "empty", kLauncherChunkSizes, "").empty());
}

TEST(FastCdc, OpeningAMissingFileThrowsTheSystemError) {
  TempDir dir;
  try {
    // The constructor itself has to throw; no call to next() is needed to learn that the file is
    // missing.
    FileChunker chunker(dir / "missing");
    FAIL() << "opened a missing file";
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<SystemError>());
    EXPECT_EQ(e.find<SystemError>()->kind, SystemError::Kind::NotFound);
  }
}

TEST(FastCdc, InsertingBytesInTheMiddleKeepsAllButOneOrTwoChunks) {
  const std::string data = random_bytes(20 * 1024 * 1024, 11);
  std::string changed = data;
  changed.insert(changed.size() / 2, random_bytes(100, 12));

  // Chunks are compared by content, because every offset behind the insertion moves by 100 bytes
  // even where the chunk is the same.
  auto hashes = [](std::string_view bytes) {
    std::vector<std::string> out;
    for (const Chunk& c : chunk_buffer(as_bytes(bytes))) {
      out.push_back(sha256_hex(as_bytes(bytes).subspan(c.offset, c.length)));
    }
    return out;
  };
  const auto before = hashes(data);
  const auto after = hashes(changed);
  const std::set<std::string> after_set(after.begin(), after.end());
  size_t kept = 0;
  // Adds 0 or 1 per old chunk, so `kept` is the number of old chunks still found after the
  // insertion.
  for (const std::string& h : before) kept += after_set.count(h);
  ASSERT_GE(before.size(), 10u);
  // At most two old chunks may be lost, and the next check wants at least one lost, as the
  // insertion must fall somewhere. Of 20 chunks, 18 or 19 kept would pass and 20 would not.
  EXPECT_GE(kept + 2, before.size());
  EXPECT_LT(kept, before.size());
}

}  // namespace
}  // namespace kvr
