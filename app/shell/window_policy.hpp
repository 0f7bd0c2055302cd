// The main window's rules that need no window: which place is worth keeping, and what a close
// request means while a game or an install runs.
#pragma once

#include <cstdint>
#include <optional>

#include "core/local/settings.hpp"

namespace kvr {

// The window as the toolkit reports it: position and size in the units it takes them back in.
struct WindowReading {
  bool minimised = false;
  bool visible = true;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The place to store, or none for a minimised or hidden window, a window smaller than 400 by
// 300, or one placed left of or above -9999.
std::optional<WindowPlace> place_to_save(const WindowReading& window);

enum class CloseAction { Close, Hide, Minimise };

// Hide while an install job or a game runs, unless closing is set to quit; minimise instead when
// no tray shows the launcher's icon, which is then the only way back to a hidden window.
CloseAction close_decision(bool installing, bool game_running, bool close_quits, bool tray_shown);

}  // namespace kvr
