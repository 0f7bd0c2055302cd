/*
 * Provides the self-update as steps for the caller to run in order: check() turns the feed into an
 * offer, download() fetches its package into memory, verify() checks the bytes against the offer's
 * signature and the key parsed at construction, and install() writes them over the image.
 * install() checks nothing itself, so verify() must have passed on the same bytes first. The steps
 * are const and share only the configuration; the offer carries the rest from one to the next.
 * exec_launcher can then start the new image.
 */
#include "core/self_update/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/error.hpp"
#include "core/self_update/feed.hpp"
#include "core/self_update/replace.hpp"
#include "core/self_update/version.hpp"

namespace kvr {

namespace {

// The address's path, or the parser's text as an error.
std::string url_path(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) throw message_error("out of memory");
  char* path = nullptr;
  // With flags 0 no scheme is guessed, so "host/file" is an error, and the path is returned
  // without query or fragment.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PATH, &path, 0);
  // Copied out before curl_free, which accepts null, so success and failure share one cleanup
  // ahead of the throw.
  std::string out = path != nullptr ? path : "";
  curl_free(path);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    throw message_error(
        fmt::format("invalid address {}: {}", http::url_for_error(url), curl_url_strerror(rc)));
  }
  return out;
}

}  // namespace

std::string package_file_name(const std::string& url) {
  const std::string path = url_path(url);
  // "/v2/a.AppImage" gives "a.AppImage"; without a slash, npos + 1 wraps to 0 and keeps the whole
  // text.
  return path.substr(path.rfind('/') + 1);
}

Updater::Updater(std::shared_ptr<const http::Client> client, std::string feed_url,
                 UpdaterConfig config)
    : client_(std::move(client)), feed_url_(std::move(feed_url)), config_(std::move(config)) {
  // Called only for its exception, so a malformed feed address fails at construction and not at
  // the first check.
  url_path(feed_url_);
  key_ = parse_update_key(config_.public_key);
}

std::optional<UpdateOffer> Updater::check() const {
  http::Request req;
  req.url = feed_url_;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = config_.feed_timeout;
  req.wants_body = [](int status) { return status == 200; };
  http::Response res = client_->send(req);
  if (res.status != 200) {
    throw message_error(fmt::format("the update feed answered {}", http::status_text(res.status)));
  }
  if (res.body_error) throw Error(*res.body_error);
  UpdateFeed feed = read_update_feed(res.body);
  if (!is_newer_version(feed.version, config_.running_version)) return std::nullopt;
  auto package = feed.packages.find(std::string(kUpdateTarget));
  if (package == feed.packages.end()) {
    throw message_error(fmt::format("the update feed offers {} without a package for {}",
                                    feed.version, kUpdateTarget));
  }
  UpdateOffer offer;
  offer.version = feed.version;
  offer.notes = feed.notes;
  offer.url = package->second.url;
  offer.size = package->second.size;
  offer.signature = package->second.signature;
  // Taken from the address, and later compared by verify() with the name in the signed statement,
  // so a package renamed on the server no longer verifies.
  offer.file_name = package_file_name(offer.url);
  return offer;
}

std::string Updater::download(const UpdateOffer& offer, const DownloadProgress& progress) const {
  // Must come before the reserve below, which allocates the size the feed claims.
  if (offer.size > config_.max_package_size) {
    throw message_error(fmt::format("the package would be {} bytes, more than the {} allowed",
                                    offer.size, config_.max_package_size));
  }
  if (offer.file_name.empty()) {
    throw message_error(
        fmt::format("the package address {} names no file", http::url_for_error(offer.url)));
  }
  std::string package;
  package.reserve(size_t(offer.size));
  // Set by on_block when it ends the transfer, and read ahead of the status and body_error so that
  // the size message wins over them.
  std::optional<std::string> stopped;
  http::Request req;
  req.url = offer.url;
  req.timeout = config_.download_timeout;
  req.wants_body = [](int status) { return status == 200; };
  // With 100 bytes offered and 90 held, a block of 10 is kept and one of 20 is refused whole.
  req.on_block = [&](std::string_view block, std::optional<uint64_t> announced) {
    // A longer announced length stops the transfer before its first block is kept.
    if ((announced && *announced > offer.size) || package.size() + block.size() > offer.size) {
      stopped =
          fmt::format("the package is larger than the {} bytes the feed announced", offer.size);
      return false;
    }
    package.append(block);
    if (progress) progress(block.size(), announced);
    return true;
  };
  http::Response res = client_->send(req);
  if (stopped) throw message_error(*stopped);
  if (res.status != 200) {
    throw message_error(
        fmt::format("the package download answered {}", http::status_text(res.status)));
  }
  if (res.body_error) throw Error(*res.body_error);
  // Only a package that is too short gets this far, since on_block stops a longer one.
  if (package.size() != offer.size) {
    throw message_error(
        fmt::format("the package is {} bytes, the feed announced {}", package.size(), offer.size));
  }
  return package;
}

void Updater::verify(const UpdateOffer& offer, std::string_view package) const {
  verify_package(key_, offer.signature, package, offer.version, offer.file_name);
}

void Updater::install(std::string_view package, const std::filesystem::path& image) const {
  replace_file_keeping_mode(image, package);
}

std::string first_line_cut(std::string_view text, size_t max_chars) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t chars = 0;
  // With max_chars 2, "aéb" is cut at i = 3, the byte of "b", and gives the three bytes of "aé".
  for (size_t i = 0; i < line.size(); ++i) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(line.substr(0, i));
    ++chars;
  }
  return std::string(line);
}

std::optional<std::filesystem::path> appimage_path(const char* value) {
  // An empty value holds its terminating zero at index 0, so the slash test covers it too.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// On success nothing after execv runs, destructors included, so callers must finish their own
// cleanup first.
void exec_launcher(const std::filesystem::path& image, const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  words.push_back(image.string());
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of words, which must be complete by now: a later insertion
  // could move them.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execv(image.c_str(), argv.data());
  throw system_error(errno, fmt::format("start {}", image.string()));
}

}  // namespace kvr
