// Part and patch bodies as a server could send them. A part decodes to exactly its declared size
// or is refused, and no size above the largest chunk is accepted; a patch writes at most its
// file's size or is refused; memory stays bounded. The first byte picks part or patch, the next
// three give the declared size (times 17); a patch's hash is that of what it wrote. Seeds: a small
// part, a part of nearly the largest chunk size, one just past it, and a patch of the old file
// below.
#include <fstream>
#include <string>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/fastcdc.hpp"
#include "core/install/parts.hpp"
#include "core/install/patch.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The old file every patch is decoded against: a few kinds of bytes a game file holds.
const std::filesystem::path& old_file() {
  static const std::filesystem::path path = [] {
    std::filesystem::path p = kvr::fuzz::scratch_dir() / "old";
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes += static_cast<char>((i * 7919) >> 3);
    bytes += std::string(20000, 'a');
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }();
  return path;
}

kvr::fuzz::DeepPoint part_decoded("a part decoded");
kvr::fuzz::DeepPoint patch_applied("a patch applied");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Up to a little past the largest chunk, so the refusal of larger sizes is crossed too.
  const uint64_t declared =
      ((uint64_t(data[1]) << 16 | uint64_t(data[2]) << 8 | data[3]) * 17) % (5u << 20);
  const std::string_view body = kvr::fuzz::text_of(data + 4, size - 4);
  if (data[0] % 2 == 0) {
    try {
      const std::string bytes = kvr::decode_part(body, declared);
      kvr::fuzz::require(bytes.size() == declared, "a part decoded to another size");
      kvr::fuzz::require(declared <= kvr::kLauncherChunkSizes.max_size,
                         "a part larger than any chunk was accepted");
      part_decoded.reached();
    } catch (const kvr::Error&) {
    }
    return 0;
  }
  const uint64_t max_size = declared % (1u << 20);
  const std::filesystem::path out = kvr::fuzz::scratch_dir() / "patched";
  try {
    const std::string sha = kvr::apply_patch(old_file(), body, out, max_size);
    std::error_code ec;
    const auto written = std::filesystem::file_size(out, ec);
    kvr::fuzz::require(!ec && written <= max_size, "a patch wrote past its file's size");
    kvr::fuzz::require(kvr::sha256_hex(kvr::read_file(out)) == sha,
                       "a patch's hash is not that of what it wrote");
    patch_applied.reached();
  } catch (const kvr::Error&) {
  }
  return 0;
}
