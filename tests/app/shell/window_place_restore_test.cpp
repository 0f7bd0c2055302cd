/*
 * Runs a table of saved window places and monitor layouts through restore_window_place and
 * compares the size and optional position that come back. The size always survives, raised to at
 * least 960 by 600, while the position is dropped when it is out of range or would leave too
 * little of the window on a monitor. Plain values go in and out, so no window or display is
 * needed.
 */
#include "app/shell/window_place_restore.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kvr {
namespace {

constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// The numbers are x, y, width and height, so this monitor ends at x 1920 and y 1080.
const std::vector<MonitorRect> kOneMonitor = {{0, 0, 1920, 1080}};

TEST(WindowPlaceRestore, Rules) {
  struct Case {
    const char* what;
    WindowPlace saved;
    std::vector<MonitorRect> monitors;
    RestoredPlace expected;
  };
  // Rows come in pairs around the 80 px limit: at x 1841 only 1920 - 1841 = 79 px show and the
  // position goes, at 1840 it stays. Likewise -9999 + 10079 = 80 just passes. The limit of -9999
  // holds even with no monitors listed, where the overlap is not asked for.
  const Case cases[] = {
      {"small size raised to the minimum",
       {100, 80, 800, 500},
       kOneMonitor,
       {960, 600, WindowPosition{100, 80}}},
      {"larger size kept", {100, 80, 1400, 900}, kOneMonitor, {1400, 900, WindowPosition{100, 80}}},
      {"x below -9999: size only", {-10000, 50, 1180, 740}, kOneMonitor, {1180, 740, {}}},
      {"y below -9999: size only", {50, -10000, 1180, 740}, {}, {1180, 740, {}}},
      {"-9999 with enough overlap is applied",
       {-9999, 50, 10079, 740},
       kOneMonitor,
       {10079, 740, WindowPosition{-9999, 50}}},
      {"79 px across refused", {1841, 100, 1180, 740}, kOneMonitor, {1180, 740, {}}},
      {"80 px across applied",
       {1840, 100, 1180, 740},
       kOneMonitor,
       {1180, 740, WindowPosition{1840, 100}}},
      {"79 px down refused", {100, 1001, 1180, 740}, kOneMonitor, {1180, 740, {}}},
      {"80 px down applied",
       {100, 1000, 1180, 740},
       kOneMonitor,
       {1180, 740, WindowPosition{100, 1000}}},
      // 500 wide at -880 would be off the monitor; at the restored 960 it overlaps by 80.
      {"overlap uses the restored size",
       {-880, 100, 500, 740},
       kOneMonitor,
       {960, 740, WindowPosition{-880, 100}}},
      {"left of the monitor by 79 with the restored size",
       {-881, 100, 500, 740},
       kOneMonitor,
       {960, 740, {}}},
      {"no monitors: any allowed position",
       {30000, 30000, 1180, 740},
       {},
       {1180, 740, WindowPosition{30000, 30000}}},
      {"second monitor is enough",
       {2000, 100, 1180, 740},
       {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}},
       {1180, 740, WindowPosition{2000, 100}}},
      {"far off every monitor",
       {8000, 8000, 1180, 740},
       {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}},
       {1180, 740, {}}},
      {"sums saturate instead of wrapping",
       {kMax32 - 100, 100, kMaxU32, 740},
       {{kMax32 - 200, 0, kMaxU32, 1080}},
       {kMaxU32, 740, WindowPosition{kMax32 - 100, 100}}},
      {"a huge window on a far monitor does not wrap round into view",
       {0, 0, kMaxU32, 740},
       {{kMin32, 0, 100, 1080}},
       {kMaxU32, 740, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_window_place(c.saved, c.monitors), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kvr
