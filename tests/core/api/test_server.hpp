// A real HTTP server on 127.0.0.1 with a free port, for the service client's tests: routes are
// set before start(), every request is recorded, and a handler may hang until the test ends.
#pragma once

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/api/client.hpp"
#include "core/product/product.hpp"

namespace kvr::test {

struct SeenRequest {
  std::string method;
  std::string path;  // with its query, as sent
  std::string authorization;
  bool has_authorization = false;
  std::string user_agent;
  std::string content_type;
  std::string accept_encoding;  // empty when the request asked for no encoding
  std::string body;
  int remote_port = 0;
  std::chrono::steady_clock::time_point at;
};

class TestServer {
 public:
  TestServer() {
    server.set_tcp_nodelay(true);  // no delayed-ACK stalls in timed tests
    port_ = server.bind_to_any_port("127.0.0.1");
    // Recorded before the reply goes out, so a client that has its reply sees its request here.
    server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      SeenRequest seen;
      seen.method = req.method;
      seen.path = req.target;
      seen.has_authorization = req.has_header("Authorization");
      seen.authorization = req.get_header_value("Authorization");
      seen.user_agent = req.get_header_value("User-Agent");
      seen.content_type = req.get_header_value("Content-Type");
      seen.accept_encoding = req.get_header_value("Accept-Encoding");
      seen.body = req.body;
      seen.remote_port = req.remote_port;
      seen.at = arrival_;
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    });
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      arrival_ = std::chrono::steady_clock::now();
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestServer() {
    stopping_ = true;
    if (thread_.joinable()) {
      while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server.stop();
      thread_.join();
    }
  }

  // Every GET (and, when given, every POST) answered with this JSON body.
  void answer_all(std::string get_body, std::optional<std::string> post_body = std::nullopt) {
    server.Get(".*", [get_body](const httplib::Request&, httplib::Response& res) {
      res.set_content(get_body, "application/json");
    });
    if (post_body) {
      server.Post(".*", [body = *post_body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
      });
    }
  }

  void start() {
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // For a handler that must never answer: returns when the test is over.
  void hang() const {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  // Only the handler thread of one request writes it before the logger of that request reads
  // it; tests that measure arrivals send one request at a time.
  thread_local static inline std::chrono::steady_clock::time_point arrival_{};
};

// The embedded product with both environments' API base replaced.
inline Product product_with_api(const std::string& api) {
  Product p = product();
  p.environments.production.api = api;
  p.environments.staging.api = api;
  return p;
}

inline ApiClientOptions test_options(ApiLimits limits = {}) {
  ApiClientOptions o;
  o.limits = limits;
  o.allow_loopback_http = true;
  return o;
}

inline ApiClient test_client(const std::string& api, std::optional<std::string> token = {},
                             ApiLimits limits = {}) {
  return new_api_client(Environment::Production, std::move(token), product_with_api(api),
                        test_options(limits));
}

}  // namespace kvr::test
