// The one fake desktop shell of the tests: records every call in order, thread-safe, with a few
// switches for the answers a test needs (a browser that fails or acts, an inactive window, a
// refused exit).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/desktop.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace kvr::test {

class RecordingDesktop : public Desktop {
 public:
  struct Call {
    std::string name;   // the method: "open_url", "emit", "request_exit", ...
    json::Value value;  // its arguments
  };

  // Set before the calls begin.
  bool fail_open_url = false;  // open_url throws, as without a browser
  bool inactive = false;       // what main_window_inactive answers
  bool exit_accepted = true;   // what request_exit answers
  bool fail_minimize = false;  // minimize_main_window throws, as a shell out of memory might
  // Runs on the caller's thread after an open_url is recorded (a fake browser).
  std::function<void(const std::string& url)> on_open_url;
  // Runs after an emit is recorded.
  std::function<void(const std::string& event, const json::Value& payload)> on_emit;

  void open_url(const std::string& url) override {
    if (fail_open_url) throw message_error("no browser");
    record("open_url", url);
    if (on_open_url) on_open_url(url);
  }
  void bring_main_window_forward() override { record("bring_main_window_forward", nullptr); }
  void show_main_window() override { record("show_main_window", nullptr); }
  void minimize_main_window() override {
    if (fail_minimize) throw message_error("no memory for the window request");
    record("minimize_main_window", nullptr);
  }
  bool main_window_inactive() override {
    record("main_window_inactive", nullptr);
    return inactive;
  }
  void show_notification(const std::string& title, const std::string& body) override {
    record("show_notification", json::Value::array({title, body}));
  }
  void update_tray_status(bool paused) override { record("update_tray_status", paused); }
  void emit(const std::string& event, const json::Value& payload) override {
    record("emit", json::Value::array({event, payload}));
    if (on_emit) on_emit(event, payload);
  }
  bool request_exit(int code) override {
    record("request_exit", code);
    return exit_accepted;
  }
  void spawn_detached(const std::vector<std::string>& argv) override {
    record("spawn_detached", argv);
  }
  // Recorded and returns, where the shell's would not.
  void restart_launcher(const std::string& image) override { record("restart_launcher", image); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The recorded calls of one method, their arguments in order.
  std::vector<json::Value> calls_of(const std::string& name) const {
    std::vector<json::Value> out;
    for (const Call& c : calls()) {
      if (c.name == name) out.push_back(c.value);
    }
    return out;
  }
  // The payloads of one event, in order.
  std::vector<json::Value> events(const std::string& event) const {
    std::vector<json::Value> out;
    for (const json::Value& v : calls_of("emit")) {
      if (v[0] == event) out.push_back(v[1]);
    }
    return out;
  }

 private:
  void record(std::string name, json::Value value) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(name), std::move(value)});
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace kvr::test
