/*
 * Checks how the launcher reads its status and news replies, first from JSON text and then through
 * a client talking to a local test server. The two are held to opposite rules: a status that does
 * not fit raises an error naming the cause, while news that does not fit becomes an empty list.
 * The server records each request, so the tests can also check the path, the bearer token and
 * whether a request was made at all.
 */
#include "core/api/status.hpp"

#include <gtest/gtest.h>

#include "tests/core/api/test_server.hpp"

namespace kvr {
namespace {

// Leaves out displayName, which is optional. It is inserted with fmt::format, which is why the
// templates around it double their own braces.
constexpr const char* kAccount = R"({"id":"u1","email":"a@b.example","verified":true})";

// Unknown members such as "x" are ignored, and an object may also be given as an array of its
// members in order. Such an array must be complete: three elements for the account fail even
// though the missing one has a plain counterpart in the object form.
TEST(Status, ReadsLenientlyAndFailsOnBrokenMembers) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {fmt::format(R"({{"account":{},"grade":"alpha","channels":["stable"],"x":[{{}}]}})",
                   kAccount),
       ""},
      {R"({"account":{"id":"u","email":"e","displayName":null,"verified":false},"grade":"g",
           "channels":[]})",
       ""},
      {R"({"account":["u","e","Name",true],"grade":"g","channels":["a","b"]})", ""},
      {R"({"account":{"id":"u","email":"e"},"grade":"g","channels":[]})",
       "missing field `verified`"},
      {fmt::format(R"({{"account":{},"grade":"g","channels":["a",1]}})", kAccount),
       "invalid type: integer `1`, expected a string"},
      {fmt::format(R"({{"account":{},"grade":"g","grade":"h","channels":[]}})", kAccount),
       "duplicate field `grade`"},
      {R"({"account":["u","e",null],"grade":"g","channels":[]})",
       "invalid length 3, expected struct StatusAccount with 4 elements"},
      {"[]", "invalid length 0, expected struct Status with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct Status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      Status s = json::read<Status>(c.json);
      // Reached only when the text was read, so a case that expects an error fails here; the check
      // in the handler covers the reverse.
      EXPECT_TRUE(c.error.empty()) << "read";
    } catch (const Error& e) {
      EXPECT_FALSE(c.error.empty()) << e.text();
      // Only the start is compared, so the message may go on with further detail.
      EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
    }
  }
  // Index 2 is the case written as an array, so keep its place when adding cases. It shows that
  // "Name" and true land in the right members.
  Status s = json::read<Status>(cases[2].json);
  EXPECT_EQ(s.account.display_name, "Name");
  EXPECT_TRUE(s.account.verified);
  EXPECT_EQ(s.channels, (std::vector<std::string>{"a", "b"}));
}

TEST(Status, WrittenBackForThePageWithNullForNone) {
  Status s = json::read<Status>(
      fmt::format(R"({{"account":{},"grade":"alpha","channels":["stable"]}})", kAccount));
  EXPECT_EQ(json::to_value(s), json::parse(R"({"account":{"id":"u1","email":"a@b.example",
      "displayName":null,"verified":true},"grade":"alpha","channels":["stable"]})"));
  // The array gives id, slug, title, summary and publish_at in that order; the null summary is
  // written back as null, and a negative time is kept.
  NewsPost post = json::read<NewsPost>(R"(["p1","hello","Hello",null,-5])");
  EXPECT_EQ(json::to_value(post), json::parse(R"({"id":"p1","slug":"hello","title":"Hello",
      "summary":null,"publish_at":-5})"));
}

// The second route answers with success but has a number among the channels. The misfit must
// surface as an ApiError of the Network variant, not as a bare reading error.
TEST(Status, RequestGoesToTheGameAndAMisfitIsUnexpected) {
  test::TestServer server;
  server.server.Get(
      "/v1/launcher/games/vornhale/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(fmt::format(R"({{"account":{},"grade":"g","channels":[]}})", kAccount),
                        "application/json");
      });
  server.server.Get(
      "/v1/launcher/games/broken/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"account":{},"grade":"g","channels":[3]})", "application/json");
      });
  server.start();
  ApiClient client = test::test_client(server.base(), "tok");
  EXPECT_EQ(request_status(client, "vornhale").account.email, "a@b.example");
  try {
    request_status(client, "broken");
    FAIL() << "read";
  } catch (const Error& e) {
    const ApiError* api = e.find<ApiError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->variant, ApiError::Variant::Network);
    EXPECT_TRUE(api->message.starts_with("unexpected reply: ")) << api->message;
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
}

// The list is all or nothing: one post without a title also drops the good post beside it, so that
// case counts 0. Equal posts are not merged, so the first case counts 2.
TEST(News, PostsOrAnEmptyListNeverAnError) {
  const std::string good = R"({"id":"1","slug":"a","title":"A","publish_at":10})";
  const std::string untitled = R"({"id":"2","slug":"b","publish_at":11})";
  struct Case {
    std::string reply;
    size_t count;
  };
  const std::vector<Case> cases = {
      {fmt::format(R"({{"posts":[{0},{0}],"more":true}})", good), 2},
      {R"({"posts":[]})", 0},
      {R"({"items":[]})", 0},
      {fmt::format(R"({{"posts":[{},{}]}})", good, untitled), 0},
      {R"({"posts":{}})", 0},
      {"[1]", 0},
      {"null", 0},
  };
  for (const Case& c : cases) {
    std::vector<NewsPost> posts = read_news_posts(json::parse(c.reply));
    EXPECT_EQ(posts.size(), c.count) << c.reply;
  }
  std::vector<NewsPost> posts = read_news_posts(json::parse(cases[0].reply));
  EXPECT_EQ(posts[0].summary, std::nullopt);
  EXPECT_EQ(posts[1].publish_at, 10);
}

// No game and "vornhale" both ask for the studio news, while "ostreval" asks for its own devlog.
// Names with a capital, an underscore or "&" send nothing; "a&kind=x" would otherwise add a
// parameter to the query. The empty name does go out, as "game=".
TEST(News, StudioNewsForNoGameAndTheFirstGameDevlogForOthers) {
  test::TestServer server;
  server.answer_all(R"({"posts":[{"id":"1","slug":"a","title":"A","publish_at":1767139200000}]})");
  server.start();
  ApiClient client = test::test_client(server.base(), "tok");
  struct Case {
    std::optional<std::string> game;
    std::optional<std::string> path;  // none: no request at all
  };
  const Case cases[] = {
      {std::nullopt, "/v1/content/posts?kind=news&limit=5"},
      {"vornhale", "/v1/content/posts?kind=news&limit=5"},
      {"ostreval", "/v1/content/posts?game=ostreval&kind=devlog&limit=5"},
      {"", "/v1/content/posts?game=&kind=devlog&limit=5"},
      {"Vornhale", std::nullopt},
      {"a_b", std::nullopt},
      {"a&kind=x", std::nullopt},
  };
  for (const Case& c : cases) {
    // The server is shared by all cases, so a request is detected by comparing the count before
    // and after.
    size_t before = server.seen().size();
    std::vector<NewsPost> posts = fetch_news(client, c.game);
    auto seen = server.seen();
    if (!c.path) {
      EXPECT_TRUE(posts.empty()) << c.game.value_or("(none)");
      EXPECT_EQ(seen.size(), before) << c.game.value_or("(none)");
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << *c.path;
    EXPECT_EQ(seen.back().path, *c.path);
    EXPECT_EQ(seen.back().authorization, "Bearer tok");
    ASSERT_EQ(posts.size(), 1u);
    // This value does not fit in 32 bits, so a narrower publish_at would fail here.
    EXPECT_EQ(posts[0].publish_at, 1767139200000);
  }
}

}  // namespace
}  // namespace kvr
