// The desktop services the core and the commands ask for, carried out by the real window. Every
// method may be called from any thread: window and page work is handed to the main thread, and
// the window questions wait for its answer.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/shell/main_window.hpp"
#include "app/shell/notifications.hpp"
#include "core/base/desktop.hpp"
#include "core/product/product.hpp"

namespace kvr {

class GtkDesktop : public Desktop {
 public:
  // The window is set once it exists; until then the window operations do nothing.
  void set_window(MainWindow* window) { window_ = window; }
  // The state whose tray slots update_tray_status reads; set once at start.
  void set_state(AppState* state) { state_ = state; }
  int exit_code() const { return exit_code_; }
  // The arguments the launcher was started with, after the program name, for the restart.
  void set_arguments(std::vector<std::string> args) { arguments_ = std::move(args); }

  void open_url(const std::string& url) override;
  void bring_main_window_forward() override;
  void show_main_window() override;
  void minimize_main_window() override;
  bool main_window_inactive() override;
  void show_notification(const std::string& title, const std::string& body) override;
  void update_tray_status(bool paused) override;
  void emit(const std::string& event, const json::Value& payload) override;
  bool request_exit(int code) override;
  void spawn_detached(const std::vector<std::string>& argv) override;
  void restart_launcher(const std::string& image) override;

 private:
  std::atomic<MainWindow*> window_{nullptr};
  std::atomic<AppState*> state_{nullptr};
  Notifier notifier_{product().launcher_name};
  std::atomic<int> exit_code_{0};
  std::vector<std::string> arguments_;  // set once, before any command runs
};

}  // namespace kvr
