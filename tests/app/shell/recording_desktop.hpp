// A desktop shell that records what the shell's modules ask of it; notifications go on to a real
// notifier when one is given.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/notifications.hpp"
#include "core/desktop.hpp"

namespace kvr::testing {

// Window showings, events, exit codes and spawned commands are kept in public fields, each written
// under one mutex so that calls may come from several threads; the other overrides keep no trace
// here. The fields are read without that lock, so a test looks at them once the calls it caused
// have returned.
class RecordingDesktop : public Desktop {
 public:
  struct Event {
    std::string name;
    json::Value payload;
    bool operator==(const Event&) const = default;
  };

  explicit RecordingDesktop(Notifier* notifier = nullptr) : notifier_(notifier) {}

  void open_url(const std::string&) override {}
  void bring_main_window_forward() override {}
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown;
  }
  void minimize_main_window() override {}
  // Fixed at true, so code that asks this first takes its branch for an inactive window.
  bool main_window_inactive() override { return true; }
  void show_notification(const std::string& title, const std::string& body) override {
    if (notifier_) notifier_->show(title, body);
  }
  void update_tray_status(bool) override {}
  void emit(const std::string& event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events.push_back({event, payload});
  }
  // Ends nothing: the code is stored and the test goes on.
  bool request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
    return true;
  }
  void spawn_detached(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    spawned.push_back(argv);
  }

  int shown = 0;
  std::vector<Event> events;
  std::vector<int> exits;
  std::vector<std::vector<std::string>> spawned;

 private:
  // Borrowed, so it must outlive this object; with null, notifications are dropped.
  Notifier* notifier_;
  std::mutex mutex_;
};

}  // namespace kvr::testing
