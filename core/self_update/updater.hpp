// The launcher's updater: asks the environment's feed for a newer version, downloads the package
// into memory (bounded by the size the feed announced), checks its signature and replaces the
// AppImage file with it. The commands decide when it runs and what the page is told.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/http.hpp"
#include "core/self_update/signature.hpp"

namespace kvr {

// No launcher package is anywhere near this; a feed announcing more is refused before download.
inline constexpr uint64_t kMaxPackageSize = uint64_t(512) << 20;

struct UpdaterConfig {
  std::string public_key;       // the update signing key text, one for both environments
  std::string running_version;  // the version the offer must be newer than
  uint64_t max_package_size = kMaxPackageSize;
  std::chrono::milliseconds feed_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string file_name;  // the last segment of the address's path
  uint64_t size = 0;
  std::string signature;
};

// The file name a package at `url` is offered as: the last segment of the address's path, as the
// address spells it (no percent-decoding), never holding "/"; empty when the path ends with "/".
// Throws "invalid address {}: {why}" when the address does not parse.
std::string package_file_name(const std::string& url);

// Called once per block as it arrives: its length and the "Content-Length" announced, if any.
using DownloadProgress = std::function<void(uint64_t block, std::optional<uint64_t> announced)>;

class Updater {
 public:
  // Throws the parser's text when the feed address does not parse, and the key's when the
  // configured key is malformed.
  Updater(std::shared_ptr<const http::Client> client, std::string feed_url, UpdaterConfig config);

  // None when the feed offers nothing newer than the running version; throws when the feed
  // cannot be fetched or read, or offers a newer version without a package for this target.
  std::optional<UpdateOffer> check() const;
  // The package's bytes. Refuses before any request a size over the limit or an address without
  // a file name, and ends the transfer as soon as more arrives than the feed announced.
  std::string download(const UpdateOffer& offer, const DownloadProgress& progress) const;
  // Throws a text containing "signature" unless the package is the signed one for the offer.
  void verify(const UpdateOffer& offer, std::string_view package) const;
  // Replaces `image` by the package; a failure leaves it as it was.
  void install(std::string_view package, const std::filesystem::path& image) const;

  const std::string& feed_url() const { return feed_url_; }

 private:
  std::shared_ptr<const http::Client> client_;
  std::string feed_url_;
  UpdaterConfig config_;
  UpdateKey key_;
};

// Held while one launcher update runs; a second one finds it taken.
class LauncherUpdateSlot {
 public:
  LauncherUpdateSlot() : held_(!running().exchange(true)) {}
  ~LauncherUpdateSlot() {
    if (held_) running().store(false);
  }
  LauncherUpdateSlot(const LauncherUpdateSlot&) = delete;
  LauncherUpdateSlot& operator=(const LauncherUpdateSlot&) = delete;
  bool held() const { return held_; }

 private:
  static std::atomic<bool>& running() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool held_;
};

// The first line of `text` (up to the first line feed, a carriage return before it removed),
// cut to at most `max_chars` characters without splitting a UTF-8 sequence.
std::string first_line_cut(std::string_view text, size_t max_chars);

// The image "APPIMAGE" names: none when it is unset, empty or not an absolute path, since only
// the AppImage file itself can be replaced.
std::optional<std::filesystem::path> appimage_path(const char* value);

// Replaces the running process by `image`, started with `arguments` (those after the program
// name, as the launcher was given them). Returns only by throwing when the exec fails.
void exec_launcher(const std::filesystem::path& image, const std::vector<std::string>& arguments);

}  // namespace kvr
