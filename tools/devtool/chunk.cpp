// chunk FILE: the chunks the launcher cuts FILE into, one line each: offset, length, SHA-256.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>

#include "core/error.hpp"
#include "core/install/fastcdc.hpp"
#include "tools/devtool/commands.hpp"

namespace kvr::devtool {
namespace {

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

int chunk(const Args& args) {
  if (args.size() != 1) throw UsageError{"chunk takes one file"};
  with_context(fmt::format("read {}", args[0]), [&] {
    FileChunker chunker(args[0]);
    while (auto piece = chunker.next()) {
      fmt::print("{} {} {}\n", piece->chunk.offset, piece->chunk.length, sha256_hex(piece->bytes));
    }
  });
  std::fflush(stdout);
  return 0;
}

}  // namespace kvr::devtool
