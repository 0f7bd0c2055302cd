/*
 * Calls `server_status` by name and compares the whole reply text, for good replies, refused
 * sign-ins and replies that can't be read. Each test starts the state with a token, sends its
 * calls and then looks at what they left behind: the requests the server recorded, the token in
 * the state, or the token files.
 */
#include <gtest/gtest.h>

#include "tests/app/commands/service_harness.hpp"

namespace kvr {
namespace {

using test::error;
using test::value;

constexpr const char* kSignedOut = "You've been signed out. Please sign in again.";
constexpr const char* kUnreachable = "Can't reach the servers. Check your internet connection.";

class ServerStatus : public test::ServiceHarness {};

TEST_F(ServerStatus, AnswersTheAccountsStatusWithItsKeysSortedAndTheChannelsInOrder) {
  // "release" sorts after "beta", so a reply that sorted the channels as it does the keys would
  // not match the expected `["release","beta"]`.
  content_.description()["games"][0]["grants"] = {"release", "beta"};
  serve_changed();
  struct Case {
    const char* account;
    const char* reply;
  };
  const Case cases[] = {
      {"dev", R"({"account":{"displayName":"Dev","email":"dev@kaverine.example","id":"dev",)"
              R"("verified":true},"channels":["release","beta"],"grade":"owner"})"},
      {"other", R"({"account":{"displayName":null,"email":"other@kaverine.example","id":"other",)"
                R"("verified":false},"channels":["release","beta"],"grade":"owner"})"},
  };
  for (const Case& c : cases) {
    // Both cases send the same arguments; the account in the reply follows from the token alone.
    start_with(token_for(c.account));
    EXPECT_EQ(call("server_status", {{"game", "demo"}}), value(c.reply)) << c.account;
    drop_state();
  }
  ASSERT_EQ(server_->served().size(), 2u);
  EXPECT_EQ(server_->served()[0].path, "/v1/launcher/games/demo/status");
  EXPECT_TRUE(server_->served()[0].authorization);
}

TEST_F(ServerStatus, AGameOutsideTheCatalogueMakesNoRequest) {
  start_with(token_for("dev"));
  // The catalogue's id is "demo": ids are compared with their case, and the refusal comes before a
  // request is made.
  EXPECT_EQ(call("server_status", {{"game", "Demo"}}), error("That game isn't in your library."));
  EXPECT_TRUE(server_->served().empty());
}

TEST_F(ServerStatus, ARefusedSignInSignsOutOfThisEnvironmentOnly) {
  // The end is counted from the server's own clock, one second back, so the token has already
  // expired when it is first used.
  const std::string expired = token_for("dev", server_->now() - 1);
  write_token(Environment::Production, expired, p_);
  // A witness for the other environment: signing out must delete Production's file and leave this
  // one.
  write_token(Environment::Staging, "staging-token", p_);
  start_with(expired);

  EXPECT_EQ(call("server_status", {{"game", "demo"}}), error(kSignedOut));
  EXPECT_FALSE(state().app.api.token.has_value());
  EXPECT_FALSE(fs::exists(token_file_path(Environment::Production, p_)));
  EXPECT_EQ(read_token(Environment::Staging, p_), "staging-token");

  // Signed out now: the next request goes without a bearer and is refused the same way.
  EXPECT_EQ(call("server_status", {{"game", "demo"}}), error(kSignedOut));
  ASSERT_EQ(server_->served().size(), 2u);
  EXPECT_TRUE(server_->served()[0].authorization);
  EXPECT_FALSE(server_->served()[1].authorization);
}

TEST_F(ServerStatus, AReplyThatIsNoStatusIsTheUnreachableSentenceAndChangesNothing) {
  test::ScriptedService& service = scripted();
  write_token(Environment::Production, "tok", p_);
  start_with("tok", true);

  const std::string account = R"("account":{"id":"a","email":"a@b.example","verified":true})";
  struct Case {
    std::string body;
    test::Answer answer;
  };
  // In order: no `grade`, an account without `verified`, no JSON, and a complete status. The last
  // shows that an unknown key is dropped and a missing `displayName` becomes null.
  const Case cases[] = {
      {"{" + account + R"(,"channels":["x"]})", error(kUnreachable)},
      {R"({"account":{"id":"a","email":"a@b.example"},"grade":"g","channels":[]})",
       error(kUnreachable)},
      {"not json", error(kUnreachable)},
      {"{" + account + R"(,"grade":"g","channels":["x"],"extra":1})",
       value(R"({"account":{"displayName":null,"email":"a@b.example","id":"a","verified":true},)"
             R"("channels":["x"],"grade":"g"})")},
  };
  for (const Case& c : cases) {
    service.answer("GET /v1/launcher/games/demo/status", {200, c.body});
    EXPECT_EQ(call("server_status", {{"game", "demo"}}), c.answer) << c.body;
  }
  // Unlike a refused sign-in, an unreadable reply keeps the token both in memory and on disk.
  EXPECT_EQ(state().app.api.token, "tok");
  EXPECT_EQ(read_token(Environment::Production, p_), "tok");
}

}  // namespace
}  // namespace kvr
