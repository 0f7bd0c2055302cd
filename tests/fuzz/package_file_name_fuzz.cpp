// The file-name step of the updater over any package address: the name a package is signed for
// is refused with an error of ours, or is the address path's last piece, never holding "/" or
// NUL and never "." or "..", and the same address gives the same name again.
#include <string>

#include "core/base/error.hpp"
#include "core/self_update/updater.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kvr::fuzz::require;

kvr::fuzz::DeepPoint named("a file name taken from an address");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(kvr::fuzz::text_of(data, size));
  std::string name;
  try {
    name = kvr::package_file_name(url);
  } catch (const kvr::Error&) {
    return 0;
  }
  if (!name.empty()) named.reached();
  require(name.find('/') == std::string::npos, "a file name holding a slash");
  require(name.find('\0') == std::string::npos, "a file name holding NUL");
  require(name != "." && name != "..", "a file name that names a folder");
  require(kvr::package_file_name(url) == name, "one address, two names");
  return 0;
}
