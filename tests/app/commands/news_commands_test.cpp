#include <gtest/gtest.h>

#include "tests/app/commands/service_harness.hpp"

namespace kvr {
namespace {

using test::error;
using test::value;

// Expected from both commands when a reply with status 200 is not JSON.
constexpr const char* kUnreachable = "Can't reach the servers. Check your internet connection.";

class News : public test::ServiceHarness {};

TEST_F(News, TheStudiosNewsForNoGameOrItsFirstGameElseTheGamesDevlog) {
  start_with(token_for("dev"));
  // Newest first, with the keys in alphabetical order. A post without a summary still has the key,
  // set to null, since replies are compared as exact text.
  const std::string studio =
      R"([{"id":"p2","publish_at":2,"slug":"second","summary":"Two.","title":"Second"},)"
      R"({"id":"p1","publish_at":1,"slug":"first","summary":null,"title":"First"}])";
  struct Case {
    json::Value args;
    std::string reply;
    bool asks;  // whether a request reaches the service
  };
  // A missing game, a null one and "vornhale" all give the studio's news. Ids are case-sensitive,
  // and those with capitals, "_" or "&" give an empty list without a request. Sent unescaped,
  // "demo&kind=news" would have added a parameter to the query.
  const Case cases[] = {
      {json::Value::object(), studio, true},
      {{{"game", nullptr}}, studio, true},
      {{{"game", "vornhale"}}, studio, true},
      {{{"game", "demo"}},
       R"([{"id":"p3","publish_at":3,"slug":"demo-log","summary":null,"title":"Demo log"}])",
       true},
      {{{"game", "Demo"}}, "[]", false},
      {{{"game", "de_mo"}}, "[]", false},
      {{{"game", "demo&kind=news"}}, "[]", false},
      {{{"game", "Vornhale"}}, "[]", false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the count below covers this call alone.
    server_->clear_served();
    EXPECT_EQ(call("news", c.args), value(c.reply)) << c.args.dump();
    EXPECT_EQ(server_->served().size(), c.asks ? 1u : 0u) << c.args.dump();
  }
}

TEST_F(News, TheEmptyIdAsksForTheDevlogOfNoName) {
  test::ScriptedService& service = scripted();
  service.answer("GET /v1/content/posts", {200, R"({"posts":[]})"});
  start_with(std::nullopt, true);
  EXPECT_EQ(call("news", {{"game", ""}}), value("[]"));
  ASSERT_EQ(service.seen().size(), 1u);
  // An empty id is neither "no game" nor unacceptable: it is sent as an empty parameter and asks
  // for a devlog, not for the studio's news.
  EXPECT_EQ(service.seen()[0].path, "/v1/content/posts?game=&kind=devlog&limit=5");
  EXPECT_FALSE(service.seen()[0].has_authorization);
}

TEST_F(News, OneUnreadablePostEmptiesTheListAndAFailedRequestIsItsSentence) {
  test::ScriptedService& service = scripted();
  // The token goes both to disk and into the running app, so the end of the test can check that
  // neither copy was dropped.
  write_token(Environment::Production, "tok", p_);
  start_with("tok", true);
  // Acceptable although it has an unknown field and no summary: the first is left out of the
  // reply, the second becomes null.
  const std::string good = R"({"id":"1","slug":"a","title":"A","publish_at":5,"extra":[1]})";
  struct Case {
    test::ScriptedService::Canned reply;
    test::Answer answer;
  };
  using Canned = test::ScriptedService::Canned;
  // One bad post costs the whole list: three good ones followed by one without a title give "[]".
  // The time must be written as an integer, so 1.5 is refused and so is 1e3, although its value is
  // 1000. JSON of the wrong shape also counts as no posts, while text that is not JSON and a 401
  // are errors.
  const Case cases[] = {
      {Canned{200, "{\"posts\":[" + good + "]}"},
       value(R"([{"id":"1","publish_at":5,"slug":"a","summary":null,"title":"A"}])")},
      {Canned{200,
              R"({"posts":[{"id":"1","slug":"a","title":"A","summary":null,"publish_at":5}]})"},
       value(R"([{"id":"1","publish_at":5,"slug":"a","summary":null,"title":"A"}])")},
      {Canned{200, "{\"posts\":[" + good + "," + good + "," + good +
                       R"(,{"id":"2","slug":"b","publish_at":6}]})"},
       value("[]")},
      {Canned{200, R"({"posts":[{"id":"1","slug":"a","title":"A","publish_at":1.5}]})"},
       value("[]")},
      {Canned{200, R"({"posts":[{"id":"1","slug":"a","title":"A","publish_at":1e3}]})"},
       value("[]")},
      {Canned{200, R"({"posts":[]})"}, value("[]")},
      {Canned{200, R"({"items":[]})"}, value("[]")},
      {Canned{200, "[]"}, value("[]")},
      {Canned{200, "no json"}, error(kUnreachable)},
      {Canned{401, R"({"error":{"code":"unauthorized","message":"Ended."}})"},
       error("You've been signed out. Please sign in again.")},
  };
  for (const Case& c : cases) {
    // Replaces the previous case's reply to the same request, so the app is started only once.
    service.answer("GET /v1/content/posts", c.reply);
    EXPECT_EQ(call("news"), c.answer) << c.reply.body;
  }
  // A refused sign-in signs nobody out here.
  EXPECT_EQ(state().app.api.token, "tok");
  EXPECT_EQ(read_token(Environment::Production, p_), "tok");
}

// Covers both ways to a board: directly with the sign-in, or through a board token after a 404.
class Leaderboard : public test::ServiceHarness {
 protected:
  // The stand-in's board of "demo" answers only a board token.
  void serve_restricted_board() {
    content_.description()["leaderboards"]["demo"]["needsToken"] = true;
    serve_changed();
  }
  static std::vector<std::string> requests(const std::vector<standin::Served>& served) {
    std::vector<std::string> out;
    for (const auto& s : served) out.push_back(fmt::format("{} {} {}", s.method, s.path, s.status));
    return out;
  }
};

TEST_F(Leaderboard, ABoardNotFoundWhileSignedInIsAskedOnceMoreWithABoardToken) {
  serve_restricted_board();
  const std::string sign_in = token_for("dev");
  start_with(sign_in);
  test::Answer answer = call("leaderboard", {{"game", "demo"}, {"mode", "ranked"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  json::Value board = json::parse(answer.text);
  EXPECT_EQ(board["game"], "demo");
  EXPECT_EQ(board["entries"], json::parse(R"([{"name":"Ash","rank":1,"score":10}])"));
  // The order is the point: the sign-in gets a 404, is exchanged for a board token, and the same
  // board is then asked for again.
  EXPECT_EQ(
      requests(server_->served()),
      (std::vector<std::string>{"GET /v1/pvp/demo/leaderboard 404", "POST /v1/pvp/demo/token 200",
                                "GET /v1/pvp/demo/leaderboard 200"}));
  // Neither the sign-in nor anything on disk took the board token.
  EXPECT_EQ(state().app.api.token, sign_in);
  // The test never wrote a token file, so finding one here would mean the command had saved a
  // token.
  EXPECT_FALSE(fs::exists(token_file_path(Environment::Production, p_)));
}

TEST_F(Leaderboard, SignedOutANotFoundBoardIsNullWithoutATokenRequest) {
  serve_restricted_board();
  start_with(std::nullopt);
  // Without a sign-in there is nothing to exchange for a board token, so the first 404 is final.
  EXPECT_EQ(call("leaderboard", {{"game", "demo"}, {"mode", "ranked"}}), value("null"));
  EXPECT_EQ(requests(server_->served()),
            std::vector<std::string>{"GET /v1/pvp/demo/leaderboard 404"});
}

TEST_F(Leaderboard, AnUnacceptableGameOrModeIsNullWithoutARequest) {
  start_with(token_for("dev"));
  // The mode must match exactly, so "Ranked", "duel" and an empty text are all turned down, as are
  // game ids with a capital or a slash. The answer is null, not an error.
  const json::Value cases[] = {
      {{"game", "demo"}, {"mode", "Ranked"}}, {{"game", "demo"}, {"mode", "duel"}},
      {{"game", "demo"}, {"mode", ""}},       {{"game", "Demo"}, {"mode", "open"}},
      {{"game", "de/mo"}, {"mode", "open"}},
  };
  for (const json::Value& args : cases) {
    EXPECT_EQ(call("leaderboard", args), value("null")) << args.dump();
  }
  EXPECT_TRUE(server_->served().empty());
  // A missing key is different from an unacceptable value: it is an error that names the key.
  EXPECT_EQ(call("leaderboard", {{"game", "demo"}}),
            error("command leaderboard missing required key mode"));
}

TEST_F(Leaderboard, RefusalsAreNullAndAReplyThatIsNoJsonIsTheUnreachableSentence) {
  using Canned = test::ScriptedService::Canned;
  const std::string board = "GET /v1/pvp/ostreval/leaderboard";
  const std::string token = "POST /v1/pvp/ostreval/token";
  const Canned not_found{404, R"({"error":{"code":"not_found","message":"No."}})"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Canned>> replies;
    test::Answer answer;
    size_t requests;
  };
  // Only a 404 leads to a token request; 500 and 403 end after one. With two requests the board
  // was not asked for again, because the token was empty, not text, absent or refused. A good
  // board is passed on with its keys sorted, so {"b":1,"a":2} comes back as {"a":2,"b":1}.
  const std::vector<Case> cases = {
      {"board", {{board, {200, R"({"b":1,"a":2})"}}}, value(R"({"a":2,"b":1})"), 1},
      {"server error", {{board, {500, "{}"}}}, value("null"), 1},
      {"forbidden", {{board, {403, "{}"}}}, value("null"), 1},
      {"board not json", {{board, {200, "<html>"}}}, error(kUnreachable), 1},
      {"empty token", {{board, not_found}, {token, {200, R"({"token":""})"}}}, value("null"), 2},
      {"token not text", {{board, not_found}, {token, {200, R"({"token":7})"}}}, value("null"), 2},
      {"no token", {{board, not_found}, {token, {200, "[]"}}}, value("null"), 2},
      {"token refused", {{board, not_found}, {token, {500, "{}"}}}, value("null"), 2},
      {"token not json", {{board, not_found}, {token, {200, "x"}}}, error(kUnreachable), 2},
  };
  test::ScriptedService& service = scripted();
  start_with("sign-in", true);
  for (const Case& c : cases) {
    // Without this, a token reply from an earlier case would still be there for a later one that
    // sets none.
    service.forget_answers();
    for (const auto& [request, reply] : c.replies) service.answer(request, reply);
    // The service keeps its requests across cases, so only the difference belongs to this one.
    const size_t before = service.seen().size();
    EXPECT_EQ(call("leaderboard", {{"game", "ostreval"}, {"mode", "open"}}), c.answer) << c.name;
    EXPECT_EQ(service.seen().size() - before, c.requests) << c.name;
  }
}

TEST_F(Leaderboard, TheRepeatedRequestCarriesTheBoardTokenAndIsNotRepeatedAgain) {
  test::ScriptedService& service = scripted();
  // Only the token request gets a canned reply. The board stays not found both times, which would
  // lead to an endless exchange if the second 404 were treated like the first.
  service.answer("POST /v1/pvp/ostreval/token", {200, R"({"token":"board-1"})"});
  start_with("sign-in", true);
  EXPECT_EQ(call("leaderboard", {{"game", "ostreval"}, {"mode", "ranked"}}), value("null"));
  std::vector<test::SeenRequest> seen = service.seen();
  // Board, token, board: a fourth request would mean the repeated one had asked for another token.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer sign-in");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/v1/pvp/ostreval/token");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].authorization, "Bearer sign-in");
  EXPECT_EQ(seen[2].path, "/v1/pvp/ostreval/leaderboard?mode=ranked");
  // The board token replaces the sign-in for this one request, and the mode is carried over
  // unchanged.
  EXPECT_EQ(seen[2].authorization, "Bearer board-1");
}

}  // namespace
}  // namespace kvr
