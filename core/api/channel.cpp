/*
 * Asks the service what a game's channel offers and downloads files with the token that the answer
 * carries. Channel requests go through api_request, while downloads build their own request around
 * the download token and share one status check. That check runs after the transfer: the string
 * form returns a body only once it has passed, but the sink form has already handed blocks on by
 * then. Manifests take the string form, since their hash covers the whole body.
 */
#include "core/api/channel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/crypto.hpp"
#include "core/base/envelope.hpp"
#include "core/base/url.hpp"

namespace kvr {

Channel request_channel(const ApiClient& client, std::string_view game_id,
                        std::string_view channel_id) {
  return api_request<Channel>(client, "GET",
                              fmt::format("/launcher/games/{}/channels/{}?platform=linux",
                                          percent_encode(game_id), percent_encode(channel_id)));
}

Channel fetch_channel(const App& app, const Game& game) {
  return request_channel(app.api, game.id, effective_channel(app, game));
}

namespace {

http::Request download_request(const ApiClient& client, std::string_view url,
                               std::string_view token) {
  http::Request request;
  request.url = std::string(url);
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
  request.timeout = client.limits.download;
  // Error replies are judged by status alone, so their bodies are not wanted; a 206 is refused
  // like any other status that is not 200.
  request.wants_body = [](int status) { return status == 200; };
  return request;
}

// Unless the reply is a whole 200: 403 is DownloadExpired, any other status names the URL.
void require_whole_body(const http::Response& response, std::string_view url) {
  if (response.status == 200) {
    // The status arrives before the body, so a transfer that breaks off still shows 200; without
    // this throw a cut-off body would pass as whole.
    if (response.body_error) throw Error(*response.body_error);
    return;
  }
  if (response.status == 403) throw Error(DownloadExpired{});
  // A signed download URL carries its credential in the query: error texts leave it out.
  throw message_error(fmt::format("download {} failed: HTTP {}", http::url_for_error(url),
                                  http::status_text(response.status)));
}

}  // namespace

std::string download_with_token(const ApiClient& client, std::string_view url,
                                std::string_view token, bool compressed_reply) {
  http::Request request = download_request(client, url, token);
  request.compressed_reply = compressed_reply;
  http::Response response = client.http_client->send(request);
  require_whole_body(response, url);
  return std::move(response.body);
}

void download_with_token(const ApiClient& client, std::string_view url, std::string_view token,
                         BodySink& body) {
  http::Request request = download_request(client, url, token);
  // Runs before the request is sent, so the sink has begun even when the download is then refused.
  // If this function throws, the sink may hold part of a body and must not be taken as complete.
  body.begin();
  request.on_block = [&body](std::string_view block, std::optional<uint64_t>) {
    body.add(block);
    return true;
  };
  require_whole_body(client.http_client->send(request), url);
}

Manifest fetch_manifest(const App& app, const Game& game, std::string_view url,
                        std::string_view token, const std::optional<std::string>& expected_sha256) {
  return fetch_manifest(app.api, game, url, token, expected_sha256);
}

Manifest fetch_manifest(const ApiClient& client, const Game& game, std::string_view url,
                        std::string_view token, const std::optional<std::string>& expected_sha256) {
  std::string body = download_with_token(client, url, token, /*compressed_reply=*/true);
  // Compared as text, so the expected hash must use the same letter case as sha256_hex. With no
  // expected hash this step is skipped and opening with the release key is the remaining check.
  if (expected_sha256 && sha256_hex(body) != *expected_sha256) {
    throw message_error("the build manifest did not match what the server announced");
  }
  Envelope envelope = read_envelope(std::string_view(body));
  return open_signed_manifest(envelope, game.contract.format_prefix, game.release_public_key);
}

}  // namespace kvr
