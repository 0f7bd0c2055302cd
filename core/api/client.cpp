#include "core/api/client.hpp"

#include <algorithm>

#include "core/base/url.hpp"

namespace kvr {

namespace {

constexpr const char* kDefaultMessage = "Something went wrong on our servers. Please try again.";

// The text at error.{name} of an error body, when it is a JSON string.
std::optional<std::string> error_member(const json::Value& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto member = error->find(name);
  if (member == error->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::string user_agent(const Product& p) {
  std::string name = p.launcher_name;
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return fmt::format("{}/{} ({})", name, p.version, p.id);
}

ApiClient new_api_client(Environment env, std::optional<std::string> token, const Product& p,
                         const ApiClientOptions& options) {
  http::ClientOptions http_options;
  http_options.user_agent = user_agent(p);
  http_options.connect_timeout = options.limits.connect;
  http_options.allow_loopback_http = options.allow_loopback_http;
  ApiClient client;
  client.api = p.environment(env).api;
  client.token = std::move(token);
  client.http_client = std::make_shared<const http::Client>(std::move(http_options));
  client.environment = env;
  client.limits = options.limits;
  return client;
}

ApiReply api_send(const ApiClient& client, std::string_view method, std::string_view path,
                  const std::optional<json::Value>& body) {
  http::Request request;
  request.method = std::string(method);
  request.url = fmt::format("{}/v1{}", client.api, path);
  request.timeout = client.limits.request;
  request.compressed_reply = true;
  if (client.token) request.headers.push_back({"Authorization", "Bearer " + *client.token});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::write_compact(*body);
  }

  http::Response response;
  try {
    response = client.http_client->send(request);
  } catch (const Error& e) {
    throw Error(ApiError::network(e.text()));
  }

  ApiReply reply;
  reply.status = response.status;
  if (!response.body_error) {
    try {
      reply.value = json::parse(response.body);
      reply.is_json = true;
      reply.text = std::move(response.body);
    } catch (const Error&) {
      // A body that is no JSON counts as null; the status decides what that means.
    }
  }
  if (response.status >= 200 && response.status <= 299) return reply;

  std::string code = error_member(reply.value, "code").value_or("error");
  std::string message = error_member(reply.value, "message").value_or(kDefaultMessage);
  throw Error(ApiError::api(uint16_t(response.status), std::move(code), std::move(message),
                            std::move(reply.value)));
}

json::Value api_request_json(const ApiClient& client, std::string_view method,
                             std::string_view path, const std::optional<json::Value>& body) {
  return api_send(client, method, path, body).value;
}

Envelope api_request_envelope(const ApiClient& client, std::string_view method,
                              std::string_view path, const std::optional<json::Value>& body) {
  return api_request<Envelope>(client, method, path, body);
}

json::Value exchange_token(const ApiClient& client, std::string_view code,
                           std::string_view verifier, std::string_view redirect_uri) {
  json::Value body = {{"code", code}, {"verifier", verifier}, {"redirectUri", redirect_uri}};
  return api_request_json(client, "POST", "/launcher/token", body);
}

json::Value sign_out(const ApiClient& client) {
  return api_request_json(client, "POST", "/auth/signout", json::Value::object());
}

json::Value pvp_token(const ApiClient& client, std::string_view game_id) {
  return api_request<json::Value>(
      client, "POST", fmt::format("/pvp/{}/token", percent_encode(game_id)), json::Value::object());
}

json::Value fetch_leaderboard(const ApiClient& client, std::string_view game_id,
                              std::string_view mode) {
  return api_request<json::Value>(
      client, "GET",
      fmt::format("/pvp/{}/leaderboard?mode={}", percent_encode(game_id), percent_encode(mode)));
}

}  // namespace kvr
