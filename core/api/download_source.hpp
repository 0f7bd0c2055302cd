// The install engine's part source for the studio's service: parts lie below the manifest's
// address, every download carries the build's download token, a 403 renews that token by asking
// for the channel again, and other failures are retried after 500, 1000 and 2000 ms.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/api/client.hpp"
#include "core/install/parts.hpp"

namespace kvr {

class DownloadSource : public PartSource {
 public:
  DownloadSource(ApiClient api, std::string game_id, std::string channel, std::string base_url,
                 std::string token, std::chrono::milliseconds backoff);

  // At most four attempts; renewals go on at once, other failures wait `backoff` shifted left by
  // the failed attempt's number.
  std::string fetch_part(const std::string& key) override;
  // Each attempt hands the body over from its start again.
  void fetch_part_into(const std::string& key, BodySink& body) override;

  std::string token() const;

  // A copy made when the install began: a later sign-in or sign-out does not reach it.
  const ApiClient api;
  const std::string game_id;
  const std::string channel;
  const std::string base_url;  // the manifest URL cut before its first "/manifests/"
  const std::chrono::milliseconds backoff;

 private:
  // The attempts at one download of the key's URL, each with the token held then.
  void fetch(const std::string& key,
             const std::function<void(const std::string& url, const std::string& token)>& once);

  mutable std::mutex mutex_;  // held only to copy or replace the token
  std::string token_;
};

// A source for the build whose manifest lies at `manifest_url`. Never fails.
std::shared_ptr<DownloadSource> new_download_source(
    ApiClient api, std::string_view game_id, std::string_view channel,
    std::string_view manifest_url, std::string_view token,
    std::chrono::milliseconds backoff = std::chrono::milliseconds(500));

}  // namespace kvr
