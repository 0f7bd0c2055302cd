// Part and patch bodies as a server could send them. A part decodes to exactly its declared size
// or is refused, and no size above the largest chunk is accepted; a part fetched through the
// source is returned only when its bytes give the hash it was asked for, and one that decodes is
// refused only when they do not; a patch writes at most its file's size or is refused; memory
// stays bounded. The first byte picks a part (even; with bit 1 set, fetched and proven against
// the 64 characters after the size, as its claimed hash) or a patch (odd); the next three give
// the declared size (times 17); a patch's hash is that of what it wrote. Seeds: a small part, a
// part of nearly the largest chunk size, one just past it, a part fetched with its own hash and
// one with another's, and a patch of the old file below.
#include <fstream>
#include <optional>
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
kvr::fuzz::DeepPoint part_proven("a fetched part proven by its hash");
kvr::fuzz::DeepPoint part_refused_by_hash("a fetched part that decodes refused by its hash");
kvr::fuzz::DeepPoint patch_applied("a patch applied");

// Serves one body for the key of the hash asked for.
class OneBody : public kvr::PartSource {
 public:
  OneBody(std::string_view hash, std::string_view body) : key_(kvr::part_key(hash)), body_(body) {}
  std::string fetch_part(const std::string& key) override {
    kvr::fuzz::require(key == key_, "a part fetched under another key");
    return std::string(body_);
  }

 private:
  std::string key_;
  std::string_view body_;
};

void fetch_and_prove(std::string_view input, uint64_t declared) {
  if (input.size() < 64) return;
  const std::string hash(input.substr(0, 64));
  const std::string_view body = input.substr(64);
  std::optional<std::string> decoded;
  try {
    decoded = kvr::decode_part(body, declared);
  } catch (const kvr::Error&) {
  }
  OneBody source(hash, body);
  try {
    const std::string bytes = kvr::read_part(source, hash, declared);
    kvr::fuzz::require(decoded && bytes == *decoded, "a part read otherwise than it decodes");
    kvr::fuzz::require(kvr::sha256_hex(bytes) == hash, "a part that is not its hash was accepted");
    part_proven.reached();
  } catch (const kvr::Error& e) {
    const auto* corrupt = e.find<kvr::Corrupt>();
    kvr::fuzz::require(corrupt && corrupt->what == "a downloaded part",
                       "a bad part refused with another error");
    if (decoded) {
      kvr::fuzz::require(kvr::sha256_hex(*decoded) != hash, "a part that is its hash was refused");
      part_refused_by_hash.reached();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Up to a little past the largest chunk, so the refusal of larger sizes is crossed too.
  const uint64_t declared =
      ((uint64_t(data[1]) << 16 | uint64_t(data[2]) << 8 | data[3]) * 17) % (5u << 20);
  const std::string_view body = kvr::fuzz::text_of(data + 4, size - 4);
  if (data[0] % 4 == 2) {
    fetch_and_prove(body, declared);
    return 0;
  }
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
