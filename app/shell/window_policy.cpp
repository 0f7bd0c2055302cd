/*
 * Decides from its arguments alone which window place to keep and what a close request does.
 */
#include "app/shell/window_policy.hpp"

namespace kvr {

std::optional<WindowPlace> place_to_save(const WindowReading& window) {
  if (window.minimised || !window.visible) return std::nullopt;
  if (window.x < -9999 || window.y < -9999) return std::nullopt;
  if (window.width < 400 || window.height < 300) return std::nullopt;
  // The casts to unsigned keep the values, as width is at least 400 and height 300 here.
  return WindowPlace{window.x, window.y, uint32_t(window.width), uint32_t(window.height)};
}

CloseAction close_decision(bool installing, bool game_running, bool close_quits, bool tray_shown) {
  if (close_quits || (!installing && !game_running)) return CloseAction::Close;
  return tray_shown ? CloseAction::Hide : CloseAction::Minimise;
}

}  // namespace kvr
