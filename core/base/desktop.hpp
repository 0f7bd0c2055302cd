// What the core and the commands ask of the desktop shell. The GTK layer implements it; tests
// record the calls. Every call may come from any thread: the shell hands window, tray and page
// work to the main thread itself.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace kvr {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens an address in the default web browser; throws an Error when that is not possible.
  virtual void open_url(const std::string& url) = 0;
  // Un-minimises and focuses the main window when it exists; never fails.
  virtual void bring_main_window_forward() = 0;
  // Shows the main window when hidden, un-minimises and focuses it; never fails.
  virtual void show_main_window() = 0;
  // Minimises the main window; never fails.
  virtual void minimize_main_window() = 0;
  // True when the main window does not exist, is hidden or does not have the focus.
  virtual bool main_window_inactive() = 0;
  // A desktop notification; failures are dropped.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
  // Brings the tray's pause item and tooltip up to date from the installing game's name.
  virtual void update_tray_status(bool paused) = 0;
  // Sends an event with its JSON payload to the page; failures are dropped.
  virtual void emit(const std::string& event, const json::Value& payload) = 0;
  // Asks the window event loop to end with `code`; false when the shell cannot take the request.
  virtual bool request_exit(int code) = 0;
  // Starts a program by argument vector (argv[0] looked up on PATH), never through a shell, and
  // never waits for it; throws an Error when it cannot be started.
  virtual void spawn_detached(const std::vector<std::string>& argv) = 0;
  // Lets go of the single-instance bus name, then replaces the process by `image` started with
  // the launcher's original arguments. Returns only by throwing, when that is not possible.
  virtual void restart_launcher(const std::string& image) {
    throw message_error(fmt::format("cannot restart into {} from here", image));
  }
};

}  // namespace kvr
