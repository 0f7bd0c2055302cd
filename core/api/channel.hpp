// What a game's channel offers now (the Channel record with its short-lived download token),
// the download of one URL with that token, and the build manifest's download with its hash
// check before the signed document is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/client.hpp"
#include "core/base/catalogue.hpp"
#include "core/base/json.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/state/app.hpp"

namespace kvr {

struct Channel {
  std::string channel;
  std::string build;
  std::string manifest;         // absolute URL of the signed manifest
  std::string manifest_sha256;  // of the manifest's bytes as served
  uint64_t total_bytes = 0;
  std::optional<std::string> notes;         // Markdown
  std::optional<std::string> min_launcher;  // lowest launcher version that may install it
  std::string dl_token;                     // sent on the manifest and every part download
  int64_t dl_token_expires = 0;             // kept, never acted on: a 403 says it expired
};

// GET "/launcher/games/{}/channels/{}?platform=linux" with the sign-in token when one is held.
Channel request_channel(const ApiClient& client, std::string_view game_id,
                        std::string_view channel_id);

// The channel the game's settings choose (or the game's default one), asked for on the App's
// client.
Channel fetch_channel(const App& app, const Game& game);

// The whole body of a GET with "Bearer {token}" and the download time limit. Status 200 only;
// 403 is DownloadExpired, any other status "download {} failed: HTTP {}" (body not read).
// With `compressed_reply` the server may send the body compressed (the manifest, a JSON
// document); parts are zstd frames already and are asked for as they lie.
std::string download_with_token(const ApiClient& client, std::string_view url,
                                std::string_view token, bool compressed_reply = false);
// The same for a part, as it lies, handed to `body` block by block as it arrives (after its
// `begin`), so that it is never held whole.
void download_with_token(const ApiClient& client, std::string_view url, std::string_view token,
                         BodySink& body);

// Downloads the manifest, compares the SHA-256 of its bytes with `expected_sha256` (when
// given) before reading anything of it, then opens it with the game's release key.
Manifest fetch_manifest(const App& app, const Game& game, std::string_view url,
                        std::string_view token, const std::optional<std::string>& expected_sha256);
// The same on a client copied out of the App, for callers that do not hold the central lock.
Manifest fetch_manifest(const ApiClient& client, const Game& game, std::string_view url,
                        std::string_view token, const std::optional<std::string>& expected_sha256);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields = std::make_tuple(
      req("channel", &Channel::channel), req("build", &Channel::build),
      req("manifest", &Channel::manifest), req("manifestSha256", &Channel::manifest_sha256),
      req("totalBytes", &Channel::total_bytes), opt("notes", &Channel::notes),
      opt("minLauncher", &Channel::min_launcher), req("dlToken", &Channel::dl_token),
      req("dlTokenExpires", &Channel::dl_token_expires));
};
