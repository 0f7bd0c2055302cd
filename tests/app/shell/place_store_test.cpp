/*
 * Checks that the window's place reaches the settings file, that the newest place wins and that
 * flushing doesn't wait without limit. Each test works in a temporary data folder, hands places to
 * a PlaceStore and reads the file back. Holding app_lock stands for a long-running command that
 * delays the writes.
 */
#include "app/shell/place_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/core/api/temp_data_dir.hpp"

namespace kvr {
namespace {

using namespace std::chrono_literals;

// Reads the settings file again on each call, so it shows what was written and not what the store
// remembers.
std::optional<WindowPlace> place_on_disk() { return load_settings().window; }

bool same(const std::optional<WindowPlace>& a, const WindowPlace& b) {
  return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
}

TEST(PlaceStore, KeepWritesThePlaceIntoTheSettingsFile) {
  test::TempDataDir data;
  AppState state{App{}};
  PlaceStore places(state);
  places.keep({100, 80, 1180, 740});
  ASSERT_TRUE(places.flush(5s));
  EXPECT_TRUE(same(place_on_disk(), {100, 80, 1180, 740}));
  EXPECT_TRUE(same(places.saved(), {100, 80, 1180, 740}));
}

// A store started early but delayed by a long command must not put its older place back.
TEST(PlaceStore, ALateTaskWritesTheLatestPlace) {
  test::TempDataDir data;
  AppState state{App{}};
  PlaceStore places(state);
  {
    // keep must return while this thread holds the lock, so it can't wait for the write itself.
    std::lock_guard busy(state.app_lock);
    places.keep({10, 10, 800, 600});
    places.keep({20, 20, 900, 700});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(places.flush(5s));
  std::this_thread::sleep_for(100ms);  // the two kept tasks finish too
  EXPECT_TRUE(same(place_on_disk(), {20, 20, 900, 700}));
}

TEST(PlaceStore, FlushWaitsOnlyABoundedTimeForTheCentralLock) {
  test::TempDataDir data;
  AppState state{App{}};
  PlaceStore places(state);
  places.remember({30, 40, 1000, 700});
  std::unique_lock busy(state.app_lock);
  auto start = std::chrono::steady_clock::now();
  // A flush that runs out of time reports false but doesn't lose the place: the second flush,
  // after the unlock, writes it.
  EXPECT_FALSE(places.flush(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(place_on_disk().has_value());
  busy.unlock();
  EXPECT_TRUE(places.flush(5s));
  EXPECT_TRUE(same(place_on_disk(), {30, 40, 1000, 700}));
}

TEST(PlaceStore, FlushWithNothingKeptWritesNothing) {
  test::TempDataDir data;
  AppState state{App{}};
  PlaceStore places(state);
  EXPECT_TRUE(places.flush(1s));
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

}  // namespace
}  // namespace kvr
