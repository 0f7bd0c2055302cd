// chunk FILE: the chunks the launcher cuts FILE into, one line each: offset, length, SHA-256.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/install/fastcdc.hpp"
#include "tools/devtool/commands.hpp"

namespace kvr::devtool {

int chunk(const Args& args) {
  if (args.size() != 1) throw UsageError{"chunk takes one file"};
  with_context(fmt::format("read {}", args[0]), [&] {
    FileChunker chunker(args[0]);
    while (auto piece = chunker.next()) {
      const std::string_view bytes(reinterpret_cast<const char*>(piece->bytes.data()),
                                   piece->bytes.size());
      fmt::print("{} {} {}\n", piece->chunk.offset, piece->chunk.length, sha256_hex(bytes));
    }
  });
  std::fflush(stdout);
  return 0;
}

}  // namespace kvr::devtool
