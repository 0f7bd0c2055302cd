// The order of launcher versions over outside texts (the feed's version, the running one): three
// texts, one a line. Texts that are no version are refused with an error of ours; versions are
// ordered: each equals itself, a < b exactly when b > a, the order is transitive, and
// is_newer_version agrees with it.
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/self_update/version.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kvr::fuzz::require;

kvr::fuzz::DeepPoint compared("two versions compared");
kvr::fuzz::DeepPoint ordered("three versions ordered");

int sign(int v) { return (v > 0) - (v < 0); }

bool is_version(const std::string& v) {
  try {
    kvr::compare_versions(v, v);
    return true;
  } catch (const kvr::Error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> v(3);
  const std::string_view text = kvr::fuzz::text_of(data, size);
  size_t at = 0;
  for (size_t i = 0; i < 3 && at <= text.size(); ++i) {
    const size_t end = i < 2 ? std::min(text.find('\n', at), text.size()) : text.size();
    v[i] = std::string(text.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& s : v) {
    if (!is_version(s)) return 0;
    require(kvr::compare_versions(s, s) == 0, "a version differs from itself");
  }
  const int ab = sign(kvr::compare_versions(v[0], v[1]));
  const int bc = sign(kvr::compare_versions(v[1], v[2]));
  const int ac = sign(kvr::compare_versions(v[0], v[2]));
  compared.reached();
  require(ab == -sign(kvr::compare_versions(v[1], v[0])), "a < b but not b > a");
  require(kvr::is_newer_version(v[0], v[1]) == (ab > 0), "is_newer_version disagrees");
  if (ab <= 0 && bc <= 0) require(ac <= 0, "the order is not transitive");
  if (ab >= 0 && bc >= 0) require(ac >= 0, "the order is not transitive");
  if (ab != 0 || bc != 0) ordered.reached();
  return 0;
}
