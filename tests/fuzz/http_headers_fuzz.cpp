// Reply header lines as any server may send them, fed to the header-block reader line by line as
// libcurl does: no overflow, and once the final block is read nothing undoes it.
#include <string_view>

#include "core/api/header_block.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

kvr::fuzz::DeepPoint final_block("a final header block read");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = kvr::fuzz::text_of(data, size);
  kvr::http::HeaderBlocks blocks;
  bool was_final = false;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line =
        rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    const int code = kvr::http::status_line_code(line);
    kvr::fuzz::require(code >= 0 && code <= 999, "a status code out of range");
    blocks.add_line(line);
    kvr::fuzz::require(!was_final || blocks.final_headers(), "a line undid the final block");
    was_final = blocks.final_headers();
  }
  if (was_final) final_block.reached();
  return 0;
}
