// The client of the studio's service API: the base address of the environment, the sign-in
// token and the shared HTTP client, and api_request, the one operation every API call goes
// through. A reply that is not a success becomes ApiError::Api with the fields of the service's
// error body; no reply at all, or a success that does not fit the expected record, becomes
// ApiError::Network.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/api/http.hpp"
#include "core/base/envelope.hpp"
#include "core/base/environment.hpp"
#include "core/base/json.hpp"
#include "core/product/product.hpp"

namespace kvr {

// Time limits of the service's requests. Tests shorten them; the launcher keeps these.
struct ApiLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds request = std::chrono::seconds(30);    // one API request, whole
  std::chrono::milliseconds download = std::chrono::seconds(300);  // a manifest or part download
};

struct ApiClientOptions {
  ApiLimits limits;
  bool allow_loopback_http = http::kDevBuild;
};

// A plain value; copies share the HTTP client and so its connections.
struct ApiClient {
  std::string api;  // the environment's API base, used as the product gives it
  std::optional<std::string> token;
  std::shared_ptr<const http::Client> http_client;
  Environment environment = Environment::Production;
  ApiLimits limits;
};

// "{launcherName without spaces}/{version} ({id})".
std::string user_agent(const Product& p = product());

// Throws the message "http client" when the product's user agent is no valid header value.
ApiClient new_api_client(Environment env, std::optional<std::string> token,
                         const Product& p = product(), const ApiClientOptions& options = {});

// A 2xx reply: its status, its body text and, when the body was read whole and is JSON, that
// value (JSON null otherwise).
struct ApiReply {
  int status = 0;
  std::string text;
  bool is_json = false;
  json::Value value;
};

// Sends "{api}/v1{path}" with the bearer token when the client holds one and `body` as JSON.
// Throws ApiError::Network when no reply came and ApiError::Api for a status outside 2xx.
ApiReply api_send(const ApiClient& client, std::string_view method, std::string_view path,
                  const std::optional<json::Value>& body = std::nullopt);

// The reply decoded as T; one that does not fit is ApiError::Network "unexpected reply: {}".
// With T = json::Value a body that is no JSON fits nothing (api_request_json reads it as null).
template <class T>
T api_request(const ApiClient& client, std::string_view method, std::string_view path,
              const std::optional<json::Value>& body = std::nullopt) {
  ApiReply reply = api_send(client, method, path, body);
  if constexpr (std::is_same_v<T, json::Value>) {
    if (!reply.is_json) throw Error(ApiError::network("unexpected reply: the body is not JSON"));
    return std::move(reply.value);
  }
  try {
    return json::read<T>(reply.is_json ? std::string_view(reply.text) : "null");
  } catch (const Error& e) {
    throw Error(ApiError::network(fmt::format("unexpected reply: {}", e.text())));
  }
}

// Any JSON value; a 2xx reply without a JSON body gives null.
json::Value api_request_json(const ApiClient& client, std::string_view method,
                             std::string_view path,
                             const std::optional<json::Value>& body = std::nullopt);

// A signed envelope; a 2xx reply that holds none is ApiError::Network "unexpected reply: {}".
Envelope api_request_envelope(const ApiClient& client, std::string_view method,
                              std::string_view path,
                              const std::optional<json::Value>& body = std::nullopt);

// ---- the service's endpoints that answer free-form JSON ----

// POST "/launcher/token": the browser sign-in's code for a token; the reply holds `token`.
json::Value exchange_token(const ApiClient& client, std::string_view code,
                           std::string_view verifier, std::string_view redirect_uri);
// POST "/auth/signout" with an empty object.
json::Value sign_out(const ApiClient& client);
// POST "/pvp/{}/token" with an empty object; a reply that is no JSON is ApiError::Network.
json::Value pvp_token(const ApiClient& client, std::string_view game_id);
// GET "/pvp/{}/leaderboard?mode={}"; a reply that is no JSON is ApiError::Network.
json::Value fetch_leaderboard(const ApiClient& client, std::string_view game_id,
                              std::string_view mode);

}  // namespace kvr
