#include <gtest/gtest.h>

#include "core/desktop/deep_link.hpp"
#include "tests/app/commands/command_harness.hpp"

namespace kvr {
namespace {

using test::error;
using test::value;

class DeepLinkCommands : public test::CommandHarness {
 protected:
  std::optional<DeepLink> pending() { return state().pending_deep_link.get(); }
};

// The page looks at the waiting link without taking it, and lets it go once it has opened it;
// a link handed over meanwhile is not taken by a page letting go of an older one.
TEST_F(DeepLinkCommands, APendingLinkStaysUntilThePageLetsGoOfThatLink) {
  const DeepLink abc{"abc"};
  const struct {
    std::optional<DeepLink> before;
    const char* command;
    json::Value args;
    test::Answer answer;
    std::optional<DeepLink> after;
  } cases[] = {
      {std::nullopt, "peek_deep_link", json::Value::object(), value("null"), std::nullopt},
      {abc, "peek_deep_link", json::Value::object(), value(R"("game:abc")"), abc},
      {DeepLink{}, "peek_deep_link", json::Value::object(), value(R"("library")"), DeepLink{}},
      {abc, "take_deep_link", {{"link", "game:abc"}}, value(R"("game:abc")"), std::nullopt},
      {DeepLink{}, "take_deep_link", {{"link", "library"}}, value(R"("library")"), std::nullopt},
      {abc, "take_deep_link", {{"link", "library"}}, value("null"), abc},
      {abc, "take_deep_link", {{"link", "game:abd"}}, value("null"), abc},
      {abc, "take_deep_link", {{"link", "game:"}}, value("null"), abc},
      {abc, "take_deep_link", {{"link", "kvr://game/abc"}}, value("null"), abc},
      {std::nullopt, "take_deep_link", {{"link", "library"}}, value("null"), std::nullopt},
      // Without a link it takes whatever waits.
      {abc, "take_deep_link", json::Value::object(), value(R"("game:abc")"), std::nullopt},
      {abc, "take_deep_link", {{"link", nullptr}}, value(R"("game:abc")"), std::nullopt},
      {std::nullopt, "take_deep_link", json::Value::object(), value("null"), std::nullopt},
      {abc, "take_deep_link", {{"link", 1}}, error(""), abc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    state().pending_deep_link.set(c.before);
    const test::Answer a = call(c.command, c.args);
    if (c.answer.ok) {
      EXPECT_EQ(a, c.answer);
    } else {
      EXPECT_FALSE(a.ok);
    }
    EXPECT_EQ(pending(), c.after);
  }
}

}  // namespace
}  // namespace kvr
