// A local stand-in of the studio's service, for development, tests and demos: the service API
// under "/v1", the browser sign-in page of the site, the token-guarded build downloads and the
// launcher's update feeds, all from one content folder, over plain HTTP on 127.0.0.1 only. A
// second port plays the content host that serves the parts of some builds at signed addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/environment.hpp"
#include "core/base/json.hpp"
#include "tools/standin/content.hpp"

namespace kvr::standin {

// A fault switch: requests whose path begins with `path` are slowed, refused, cut or tampered.
struct Fault {
  std::string path;
  int64_t delay_ms = 0;  // wait this long before answering
  // Answer with this status (200 to 599) and an error body instead; 204, 205 and 304 carry none.
  int status = 0;
  int64_t cut = -1;     // send only this many bytes of the body, then drop the connection
  bool tamper = false;  // flip one byte in the middle of the body
  int64_t times = -1;   // how many matching requests it touches; -1: every one
};

// Throws kvr::Error saying what is wrong with a fault switch: a status that is no final status
// (anything but 0 or 200 to 599), a negative delay, a cut or a count below -1. The stand-in
// takes no switch that fails it, from its options, set_faults or its route.
void check_fault(const Fault& fault);

struct Options {
  fs::path content;
  int port = 0;  // 0: a port chosen by the system
  Environment environment = Environment::Production;
  int64_t download_token_seconds = 300;
  int64_t code_seconds = 300;         // how long a sign-in code may wait for its exchange
  int64_t sign_in_token_seconds = 0;  // 0: sign-in tokens hold until signed out
  int content_port = 0;               // the content host's port; 0: chosen by the system
  // When set, the sign-in page skips the account choice and signs this account in at once, so
  // tests and scripted demos need no browser that clicks.
  std::optional<std::string> sign_in_as;
  std::vector<Fault> faults;
  // Stops the clock at the start time, so expiry tests do not depend on a second passing by.
  bool frozen_clock = false;
  size_t served_kept = 10000;  // how many of the newest answered requests served() keeps
};

// One answered request, for tests that count what the launcher asked for.
struct Served {
  std::string method;
  std::string path;
  int status = 0;
  bool authorization = false;  // the request carried an Authorization header
  bool content_host = false;   // answered by the content host, not the service
};

class Standin {
 public:
  // Reads the content folder and the keys; throws kvr::Error when they are unusable.
  explicit Standin(Options options);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own until stop().
  void start();
  void stop();
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  // The address its replies name for itself (the manifest's, in a channel's answer): base_url()
  // until a relay in front of it sets its own here. A compressed reply cannot be renamed on the
  // way.
  void set_public_base_url(std::string url);
  int content_port() const { return content_port_; }
  std::string content_base_url() const;

  void set_faults(std::vector<Fault> faults);
  // Moves the stand-in's clock, so tests can let download tokens and codes expire.
  void advance_clock(int64_t seconds) { clock_offset_ += seconds; }
  int64_t now() const;

  std::vector<Served> served() const;  // the newest Options::served_kept, oldest first
  void clear_served();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::thread content_thread_;
  int port_ = 0;
  int content_port_ = 0;
  std::atomic<int64_t> clock_offset_{0};
  std::optional<int64_t> frozen_at_;
};

}  // namespace kvr::standin

template <>
struct kvr::json::Record<kvr::standin::Fault> {
  using T = kvr::standin::Fault;
  static constexpr std::string_view name = "Fault";
  static constexpr auto fields = std::make_tuple(
      req("path", &T::path), def("delay_ms", &T::delay_ms), def("status", &T::status),
      def("cut", &T::cut), def("tamper", &T::tamper), def("times", &T::times));
};
