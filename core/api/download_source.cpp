#include "core/api/download_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/api/channel.hpp"
#include "core/base/url.hpp"
#include "core/install/manifest.hpp"

namespace kvr {

namespace {

constexpr int kAttempts = 4;

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keys come from a manifest: they must stay below the base address. A chunk key must be exactly
// the form of a 64-hex chunk hash; every piece is percent-encoded (plain keys stay unchanged).
std::string key_path(std::string_view key) {
  auto refuse = [&] { return message_error(fmt::format("unsafe part key {}", key)); };
  if (!path_is_safe(key)) throw refuse();
  if (key.starts_with("chunks/")) {
    std::string_view hash = key.substr(std::min(key.size(), size_t(10)));
    if (hash.size() != 68 || !hash.ends_with(".zst")) throw refuse();
    hash.remove_suffix(4);
    if (!is_lower_hex(hash) || part_key(hash) != key) throw refuse();
  }
  std::string out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t slash = std::min(key.find('/', start), key.size());
    if (!out.empty() || start > 0) out += '/';
    out += percent_encode(key.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

DownloadSource::DownloadSource(ApiClient api, std::string game_id, std::string channel,
                               std::string base_url, std::string token,
                               std::chrono::milliseconds backoff)
    : api(std::move(api)),
      game_id(std::move(game_id)),
      channel(std::move(channel)),
      base_url(std::move(base_url)),
      backoff(backoff),
      token_(std::move(token)) {}

std::string DownloadSource::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::string DownloadSource::fetch_part(const std::string& key) {
  std::string body;
  fetch(key, [&](const std::string& url, const std::string& token) {
    body = download_with_token(api, url, token);
  });
  return body;
}

void DownloadSource::fetch_part_into(const std::string& key, BodySink& body) {
  fetch(key, [&](const std::string& url, const std::string& token) {
    download_with_token(api, url, token, body);
  });
}

void DownloadSource::fetch(
    const std::string& key,
    const std::function<void(const std::string& url, const std::string& token)>& once) {
  const std::string url = fmt::format("{}/{}", base_url, key_path(key));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string current = token();
    try {
      once(url, current);
      return;
    } catch (const Error& e) {
      if (e.is<DownloadExpired>()) {
        Channel renewed;
        try {
          renewed = request_channel(api, game_id, channel);
        } catch (const Error& renewal) {
          if (const auto* api_error = renewal.find<ApiError>()) {
            throw api_error_as_message(*api_error);
          }
          throw;
        }
        std::lock_guard lock(mutex_);
        token_ = std::move(renewed.dl_token);
        continue;
      }
      if (attempt == kAttempts - 1) throw;
    }
    std::this_thread::sleep_for(backoff * (1 << attempt));
  }
  throw message_error(fmt::format("could not download {}", key));
}

std::shared_ptr<DownloadSource> new_download_source(ApiClient api, std::string_view game_id,
                                                    std::string_view channel,
                                                    std::string_view manifest_url,
                                                    std::string_view token,
                                                    std::chrono::milliseconds backoff) {
  std::string_view base = manifest_url.substr(0, manifest_url.find("/manifests/"));
  return std::make_shared<DownloadSource>(std::move(api), std::string(game_id),
                                          std::string(channel), std::string(base),
                                          std::string(token), backoff);
}

}  // namespace kvr
