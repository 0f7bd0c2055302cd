// What the page may navigate to: only the launcher's own origin. A link the player asks to open
// apart (a "_blank" target, or Ctrl or Shift held) goes to the desktop's handler when it is a web,
// mail or telephone address; everything else is refused.
#pragma once

#include <string_view>

namespace kvr {

// True for an address of the launcher's own page origin.
bool is_own_origin(std::string_view uri);

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;  // the page asked for a new window (a "_blank" link, window.open)
  unsigned button = 0;      // mouse button of the click that caused it; 0 for none
  bool ctrl_or_shift = false;
  bool alt_or_meta = false;
};

enum class NavigationDecision { Allow, Deny, OpenOnDesktop };

NavigationDecision decide_navigation(const NavigationRequest& request);

}  // namespace kvr
