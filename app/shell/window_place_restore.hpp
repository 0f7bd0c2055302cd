// Where the main window goes at start, from its saved place and the monitors of the moment: never
// smaller than its minimum size, and never placed where too little of it would be on a screen.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/local/settings.hpp"

namespace kvr {

// One monitor's rectangle, in physical pixels.
struct MonitorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct WindowPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

struct RestoredPlace {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<WindowPosition> position;  // none: the window system places the window
  bool operator==(const RestoredPlace&) const = default;
};

inline constexpr uint32_t kRestoreMinWidth = 960;
inline constexpr uint32_t kRestoreMinHeight = 600;
inline constexpr int32_t kRestoreMinCoordinate = -9999;
inline constexpr int64_t kRestoreMinOverlap = 80;

// The size is the saved one raised to the minimum. The position is kept when both coordinates are
// at least -9999 and the window, at its restored size, overlaps some monitor by 80 pixels across
// and down; with no monitors listed any such position is kept.
RestoredPlace restore_window_place(const WindowPlace& saved,
                                   const std::vector<MonitorRect>& monitors);

}  // namespace kvr
