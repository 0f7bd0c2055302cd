#include "app/shell/window_place_restore.hpp"

#include <algorithm>
#include <limits>

namespace kvr {
namespace {

// Each step clamps to the signed 32-bit range, as the window system's coordinates would.
int64_t clamp32(int64_t v) {
  return std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
}

// How far [start, start + length) and [other, other + other_length) share, negative when apart.
int64_t overlap(int32_t start, uint32_t length, int32_t other, uint32_t other_length) {
  const int64_t end =
      std::min(clamp32(int64_t{start} + length), clamp32(int64_t{other} + other_length));
  return clamp32(end - std::max(start, other));
}

}  // namespace

RestoredPlace restore_window_place(const WindowPlace& saved,
                                   const std::vector<MonitorRect>& monitors) {
  RestoredPlace place;
  place.width = std::max(saved.width, kRestoreMinWidth);
  place.height = std::max(saved.height, kRestoreMinHeight);
  if (saved.x < kRestoreMinCoordinate || saved.y < kRestoreMinCoordinate) return place;
  const bool on_screen =
      monitors.empty() || std::any_of(monitors.begin(), monitors.end(), [&](const MonitorRect& m) {
        return overlap(saved.x, place.width, m.x, m.width) >= kRestoreMinOverlap &&
               overlap(saved.y, place.height, m.y, m.height) >= kRestoreMinOverlap;
      });
  if (on_screen) place.position = WindowPosition{saved.x, saved.y};
  return place;
}

}  // namespace kvr
