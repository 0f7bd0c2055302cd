/*
 * Checks that the notify_user command hands its title and body to the desktop unaltered, and that
 * bad arguments are refused before anything is shown. The harness's desktop records its calls, and
 * the tests read them back.
 */
#include <gtest/gtest.h>

#include "tests/app/commands/command_harness.hpp"

namespace kvr::test {
namespace {

class NotifyCommands : public CommandHarness {};

TEST_F(NotifyCommands, NotifyUserPassesTheTextsUnchangedAndAnswersNull) {
  EXPECT_EQ(call("notify_user", {{"title", "KVR Launcher"}, {"body", "Tom & <Jerry>"}}),
            value("null"));
  EXPECT_EQ(call("notify_user", {{"title", ""}, {"body", ""}}), value("null"));
  EXPECT_EQ(desktop_.calls_of("show_notification"),
            (std::vector<json::Value>{{"KVR Launcher", "Tom & <Jerry>"}, {"", ""}}));
}

TEST_F(NotifyCommands, BadArgumentsAreRefusedAndNothingIsShown) {
  EXPECT_EQ(call("notify_user", {{"title", "t"}}),
            error("command notify_user missing required key body"));
  EXPECT_EQ(call("notify_user", {{"body", "b"}}),
            error("command notify_user missing required key title"));
  const Answer wrong = call("notify_user", {{"title", "t"}, {"body", nullptr}});
  EXPECT_FALSE(wrong.ok);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
  // detail after the colon isn't pinned.
  EXPECT_EQ(wrong.text.rfind("invalid args `body` for command `notify_user`: ", 0), 0u)
      << wrong.text;
  EXPECT_TRUE(desktop_.calls_of("show_notification").empty());
}

}  // namespace
}  // namespace kvr::test
