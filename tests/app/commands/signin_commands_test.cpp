#include <gtest/gtest.h>

#include <thread>

#include "core/api/token_store.hpp"
#include "core/base/files.hpp"
#include "core/local/folders.hpp"
#include "tests/app/commands/standin_harness.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::error;
using test::value;

class SignInCommands : public test::StandinHarness {
 protected:
  // Each environment has a token file of its own, so signing out of one can leave the other's
  // token in place.
  fs::path token_file(Environment env) {
    return data_dir(p_) / fmt::format("sign-in-{}.token", environment_name(env));
  }
  json::Value view_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json::Value();
  }
  // Takes app_lock to read the token, so it must not be called by a test that already holds that
  // lock.
  bool signed_in() {
    std::lock_guard lock(state().app_lock);
    return state().app.api.token.has_value();
  }
};

TEST_F(SignInCommands, SignInThroughTheBrowserEndsSignedIn) {
  // Without this the opened address is merely recorded and the sign-in goes on waiting. It has to
  // be set before the command is sent.
  use_browser();
  load();
  const json::Value v = view_of(call("sign_in"));
  EXPECT_EQ(v["signedIn"], true);
  EXPECT_EQ(v["offline"], false);
  ASSERT_EQ(v["games"].size(), 1u);
  EXPECT_EQ(v["games"][0]["game"]["you"]["grade"], "owner");  // the account's own list
  EXPECT_TRUE(fs::exists(token_file(Environment::Production)));
  EXPECT_TRUE(state().sign_in_cancel.empty());
  // The token never appears in a View.
  const std::string token = *read_token(Environment::Production, p_);
  EXPECT_EQ(call("get_view").text.find(token), std::string::npos);
  EXPECT_EQ(desktop_.calls_of("bring_main_window_forward").size(), 1u);
}

TEST_F(SignInCommands, CancelThenSignInAgain) {
  load();
  auto first = send("sign_in");  // no browser acts: it waits
  while (desktop_.calls_of("open_url").empty()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(call("cancel_sign_in"), value("null"));
  // The wait is bounded so that a lost cancel shows as a failure here and not as an endless get().
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), error("Sign-in was cancelled."));
  EXPECT_FALSE(signed_in());

  use_browser();
  EXPECT_EQ(view_of(call("sign_in"))["signedIn"], true);
}

TEST_F(SignInCommands, ACancelSentRightAfterTheSignInIsNotLost) {
  load();
  // Which of the two threads runs first is up to the scheduler, so several rounds give both orders
  // a chance.
  for (int round = 0; round < 5; ++round) {
    auto sign_in = send("sign_in");
    auto cancel = send("cancel_sign_in");  // may run before the sign-in's thread does
    ASSERT_EQ(sign_in.wait_for(5s), std::future_status::ready) << round;
    EXPECT_EQ(sign_in.get(), error("Sign-in was cancelled."));
    EXPECT_EQ(cancel.get(), value("null"));
  }
  EXPECT_TRUE(state().sign_in_cancel.empty());
  EXPECT_FALSE(signed_in());
}

TEST_F(SignInCommands, CancelWithNoSignInChangesNothing) {
  load();
  EXPECT_EQ(call("cancel_sign_in"), value("null"));
  use_browser();
  EXPECT_EQ(view_of(call("sign_in"))["signedIn"], true);  // not cancelled by the earlier call
}

TEST_F(SignInCommands, SignInWithoutABrowserSaysSo) {
  // With no page opened no callback can come, so the command has to answer with an error instead
  // of waiting for one.
  desktop_.fail_open_url = true;
  load();
  EXPECT_EQ(call("sign_in"),
            error("Couldn't open your web browser. Set a default browser and try again."));
  EXPECT_TRUE(state().sign_in_cancel.empty());
}

TEST_F(SignInCommands, SignOutWithTheServiceUnreachableStillSignsOutLocally) {
  use_browser();
  load();
  ASSERT_EQ(view_of(call("sign_in"))["signedIn"], true);
  // A token for the other environment, there to show that sign-out removes the production one
  // alone.
  write_token(Environment::Staging, "staging-token", p_);
  unplug();
  const json::Value v = view_of(call("sign_out"));
  EXPECT_EQ(v["signedIn"], false);
  EXPECT_EQ(v["offline"], false);    // sign-out leaves the flag alone
  ASSERT_EQ(v["games"].size(), 1u);  // the list held before stays
  EXPECT_EQ(v["games"][0]["game"]["you"]["grade"], "owner");
  EXPECT_FALSE(fs::exists(token_file(Environment::Production)));
  EXPECT_EQ(read_token(Environment::Staging, p_), "staging-token");
}

TEST_F(SignInCommands, SignOutTellsTheServiceAndRefetchesTheListSignedOut) {
  use_browser();
  load();
  ASSERT_EQ(view_of(call("sign_in"))["signedIn"], true);
  // Forgets the requests made by the sign-in, so that the list below holds those of the sign-out.
  server_->clear_served();
  const json::Value v = view_of(call("sign_out"));
  EXPECT_EQ(v["signedIn"], false);
  std::vector<std::string> asked;
  for (const auto& s : server_->served()) asked.push_back(s.method + " " + s.path);
  // The order is part of the check: the service is told first, and the list is then fetched
  // without the account, which is why the grade is no longer "owner".
  EXPECT_EQ(asked,
            (std::vector<std::string>{"POST /v1/auth/signout", "GET /v1/launcher/catalogue"}));
  EXPECT_NE(v["games"][0]["game"]["you"]["grade"], "owner");
  // Signed out already: it still answers the signed-out View.
  EXPECT_EQ(view_of(call("sign_out"))["signedIn"], false);
}

TEST_F(SignInCommands, AViewAskedForDuringTheSignOutShowsItsEnd) {
  use_browser();
  load();
  ASSERT_EQ(view_of(call("sign_in"))["signedIn"], true);
  standin::Fault slow;
  slow.path = "/v1/auth/signout";
  slow.delay_ms = 400;
  server_->set_faults({slow});
  auto sign_out = send("sign_out");
  std::this_thread::sleep_for(100ms);  // the sign-out holds the central lock now
  const auto asked = std::chrono::steady_clock::now();
  auto view = send("get_view");
  const Answer during = view.get();
  // The answer is held back for 400 ms, of which about 100 have passed, so the View should wait
  // some 300 ms. Asking for more than 200 leaves room for uneven timing.
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 200ms);  // it waited for the sign-out
  EXPECT_EQ(view_of(during)["signedIn"], false);
  EXPECT_EQ(view_of(sign_out.get())["signedIn"], false);
}

TEST_F(SignInCommands, LockFreeCommandsAnswerWhileATaskHoldsTheCentralLock) {
  load();
  state().pending_deep_link.set(parse_deep_link("kvr://game/demo"));
  // Declared outside the block because its answer can be collected only after the lock is
  // released; get() inside would wait forever.
  std::future<Answer> view;
  {
    std::lock_guard lock(state().app_lock);  // as a long command would
    view = send("get_view");
    const auto at = std::chrono::steady_clock::now();
    // Taking the link empties the slot, so the same command answers null the second time.
    EXPECT_EQ(call("take_deep_link"), value(R"("game:demo")"));
    EXPECT_EQ(call("take_deep_link"), value("null"));
    EXPECT_EQ(call("cancel_sign_in"), value("null"));
    EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
    std::this_thread::sleep_for(200ms);
    // A zero wait asks whether the answer is there yet: after 200 ms get_view is still held up by
    // the lock.
    EXPECT_EQ(view.wait_for(0s), std::future_status::timeout);
  }
  EXPECT_TRUE(view.get().ok);
}

}  // namespace
}  // namespace kvr
