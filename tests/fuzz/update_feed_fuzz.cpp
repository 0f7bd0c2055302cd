// The launcher's update feed as a server could send it, and what the updater takes from it. A
// feed that reads writes and reads back the same; its version orders against the running one or
// is refused as no version; its package's address gives the file name the package is signed for
// (package_file_name, fuzzed on its own in package_file_name_fuzz) or is refused.
#include <string>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/self_update/feed.hpp"
#include "core/self_update/updater.hpp"
#include "core/self_update/version.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kvr::fuzz::require;

kvr::fuzz::DeepPoint feed_read("a feed read");
kvr::fuzz::DeepPoint newer("a newer version offered");
kvr::fuzz::DeepPoint file_named("a package file name taken");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvr::UpdateFeed feed;
  try {
    feed = kvr::read_update_feed(kvr::fuzz::text_of(data, size));
  } catch (const kvr::Error&) {
    return 0;
  }
  feed_read.reached();
  std::string written;
  try {
    written = kvr::json::write_compact(feed);
  } catch (const kvr::Error&) {
    return 0;  // a text the writer refuses (not UTF-8)
  }
  try {
    require(kvr::json::write_compact(kvr::read_update_feed(written)) == written,
            "a feed read back writes other bytes");
  } catch (const kvr::Error&) {
    kvr::fuzz::finding("a written feed does not read back");
  }
  try {
    if (!kvr::is_newer_version(feed.version, "1.0.0")) return 0;
  } catch (const kvr::Error&) {
    return 0;
  }
  newer.reached();
  const auto package = feed.packages.find(std::string(kvr::kUpdateTarget));
  if (package == feed.packages.end()) return 0;
  try {
    const std::string name = kvr::package_file_name(package->second.url);
    file_named.reached();
    require(name.find('/') == std::string::npos, "a file name holding a slash");
  } catch (const kvr::Error&) {
  }
  return 0;
}
