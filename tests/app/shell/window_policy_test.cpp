/*
 * Checks two decisions as plain functions, without a window: which window readings are worth
 * saving as a place, and what a close request does. Each test walks a table and traces the row's
 * inputs, so a failure names its row.
 */
#include "app/shell/window_policy.hpp"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(WindowPlace, KeepsOnlyPlacesWithinTheLimits) {
  struct Case {
    WindowReading window;
    bool kept;
  };
  // Each reading is minimised, visible, x, y, width, height. Sizes from 400 by 300 and positions
  // from -9999 are kept; one less on either axis refuses the whole place.
  const Case cases[] = {
      {{false, true, 100, 80, 1180, 740}, true},     {{false, true, 100, 80, 399, 740}, false},
      {{false, true, 100, 80, 400, 740}, true},      {{false, true, 100, 80, 1180, 299}, false},
      {{false, true, 100, 80, 1180, 300}, true},     {{false, true, -10000, 80, 1180, 740}, false},
      {{false, true, 80, -10000, 1180, 740}, false}, {{false, true, -9999, -9999, 400, 300}, true},
      {{true, true, 100, 80, 1180, 740}, false},    // minimised
      {{false, false, 100, 80, 1180, 740}, false},  // hidden
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window.x << "," << c.window.y << " " << c.window.width
                                    << "x" << c.window.height << " min=" << c.window.minimised
                                    << " visible=" << c.window.visible);
    auto place = place_to_save(c.window);
    // A mismatch ends the test here, before the fields of a wrongly kept place are compared.
    ASSERT_EQ(place.has_value(), c.kept);
    if (place) {
      EXPECT_EQ(place->x, c.window.x);
      EXPECT_EQ(place->y, c.window.y);
      EXPECT_EQ(place->width, uint32_t(c.window.width));
      EXPECT_EQ(place->height, uint32_t(c.window.height));
    }
  }
}

TEST(WindowClose, HidesWhileSomethingRunsUnlessClosingQuitsAndMinimisesWithoutATray) {
  using A = CloseAction;
  struct Case {
    bool installing, game, close_quits;
    A with_tray, without_tray;
  };
  // Closing quits only matters while an install or a game runs; with neither, the window closes
  // whatever the setting. The tray only decides between hiding and minimising, never whether to
  // close.
  const Case cases[] = {
      {false, false, false, A::Close, A::Close},  {true, false, false, A::Hide, A::Minimise},
      {false, true, false, A::Hide, A::Minimise}, {true, true, false, A::Hide, A::Minimise},
      {true, false, true, A::Close, A::Close},    {false, true, true, A::Close, A::Close},
      {false, false, true, A::Close, A::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.installing << c.game << c.close_quits);
    EXPECT_EQ(close_decision(c.installing, c.game, c.close_quits, true), c.with_tray);
    EXPECT_EQ(close_decision(c.installing, c.game, c.close_quits, false), c.without_tray);
  }
}

}  // namespace
}  // namespace kvr
