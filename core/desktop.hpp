// What the core asks of the desktop shell. The GTK layer implements it; tests record the calls.
#pragma once

#include <string>

#include "core/json.hpp"

namespace kvr {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens an address in the default web browser; throws an Error when that is not possible.
  virtual void open_url(const std::string& url) = 0;
  // Un-minimises and focuses the main window when it exists; never fails.
  virtual void bring_main_window_forward() = 0;
  // True when the main window does not exist, is hidden or does not have the focus.
  virtual bool main_window_inactive() = 0;
  // A desktop notification; failures are dropped.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
  // Brings the tray's pause item and tooltip up to date from the installing game's name.
  virtual void update_tray_status(bool paused) = 0;
  // Sends an event with its JSON payload to the page; failures are dropped.
  virtual void emit(const std::string& event, const json::Value& payload) = 0;
};

}  // namespace kvr
