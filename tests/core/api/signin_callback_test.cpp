/*
 * Exercises the browser-facing half of the sign-in: reading the callback's query, building the
 * page and the HTTP reply, and waiting on a loopback port for the browser. The query and page
 * tests compare plain strings. The wait tests share a fixture that owns the listener, the cancel
 * flag and a future: wait_for_callback runs on a second thread while the test thread plays the
 * browser over raw sockets. Here a wait ends with a Callback whose connection is still open, with
 * SignInError::Cancelled or with SignInError::TimedOut.
 */
#include "core/api/signin_callback.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/base/error.hpp"
#include "tests/core/api/loopback_client.hpp"
#include "tests/core/api/temp_data_dir.hpp"

namespace kvr {
namespace {

using namespace kvr::test;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The name holds "<", "&", ">" and quotes, so the expected page shows that the first three become
// entities while quotes stay as they are.
Product test_product(json::Value branding) {
  Product p = product();
  p.name = "Fable <&> \"Launcher\"";
  p.branding = std::move(branding);
  return p;
}

// The five characters "<svg " are swapped for the same opening with the size added. If the logo
// lacked that text, find would give npos and replace would throw, failing the test.
std::string sized_logo() {
  std::string logo(product_logo_svg());
  logo.replace(logo.find("<svg "), 5, "<svg width=\"56\" height=\"56\" ");
  return logo;
}

// A pair is split before it is decoded, and "+" becomes a space before the escapes are resolved:
// "a+b" gives "a b", but "a%2Bb" keeps its plus.
TEST(SignInQuery, ValuesAreFormDecodedAndFirstMatchWins) {
  struct Case {
    std::string query, name;
    // std::nullopt means that no pair has the name, while an empty string means it is present
    // without a value. The wait depends on that difference, since a bare "error" must still count.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"code=a%2Bb&state=s", "code", "a+b"},
      {"code=a+b", "code", "a b"},
      {"code=%41%62c", "code", "Abc"},
      {"co%64e=x", "code", "x"},        // the name is decoded too
      {"code+=x&code=y", "code", "y"},  // "code " is another name
      {"state=1&code=first&code=second", "code", "first"},
      {"&&code=v&", "code", "v"},  // empty pairs are skipped
      {"error", "error", ""},      // a pair without "=" has an empty value
      {"error=", "error", ""},
      {"code=a=b", "code", "a=b"},           // split at the first "=" only
      {"code=%zz%4", "code", "%zz%4"},       // broken escapes stay as they are
      {"code=%FF", "code", "\xEF\xBF\xBD"},  // invalid UTF-8 replaced
      {"code=%E2%82%AC", "code", "\xE2\x82\xAC"},
      {"Code=x", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"codex=1", "code", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callback_query_param(c.query, c.name), c.want) << c.query;
  }
}

TEST(SignInQuery, TargetQueryStopsAtFragment) {
  EXPECT_EQ(request_target_query("/callback?code=1&state=2#frag"), "code=1&state=2");
  EXPECT_EQ(request_target_query("/callback"), "");
  EXPECT_EQ(request_target_query("/callback?a?b"), "a?b");
}

// The heading is escaped as plain text, so its "&amp;" is not taken for an entity and comes out as
// "&amp;amp;".
TEST(SignInPage, IsTheBrandedOneLinePage) {
  Product p = test_product(json::Value::parse(
      R"({"colors": {"bg": "#010203", "text": "<x>", "highlight": "#abcdef"}})"));
  const std::string want =
      "<!doctype html><meta charset=\"utf-8\"><title>Fable &lt;&amp;&gt; \"Launcher\"</title>"
      "<body style=\"margin:0;display:grid;place-items:center;height:100vh;background:#010203;"
      "color:<x>;font:18px Georgia,serif\">"
      "<div style=\"text-align:center;max-width:460px;padding:24px\">" +
      sized_logo() +
      "<p style=\"font:600 12px Arial,sans-serif;letter-spacing:.22em;text-transform:uppercase;"
      "color:#abcdef;margin:18px 0 6px\">Fable &lt;&amp;&gt; \"Launcher\"</p>"
      "<h1 style=\"font-weight:600;margin:0 0 10px\">A &lt;b&gt; &amp;amp;</h1>"
      "<p style=\"opacity:.75;font:16px/1.5 Arial,sans-serif\">It's \"fine\"</p>"
      "</div></body>";
  EXPECT_EQ(sign_in_page("A <b> &amp;", "It's \"fine\"", p), want);
}

TEST(SignInPage, MissingOrOddColoursFallBack) {
  for (const char* branding :
       {R"({})", R"({"colors": 5})", R"({"colors": {"bg": 1, "text": null}})", R"([])"}) {
    std::string page = sign_in_page("h", "t", test_product(json::Value::parse(branding)));
    EXPECT_NE(page.find("background:#111;color:#eee;"), std::string::npos) << branding;
    EXPECT_NE(page.find("color:#ea4;margin"), std::string::npos) << branding;
  }
}

// Both finds must land on the same position, which shows that the first logo tag in the page is
// the sized one.
TEST(SignInPage, EmbeddedLogoIsSizedOnce) {
  std::string page = sign_in_page("h", "t");
  EXPECT_NE(page.find("<svg width=\"56\" height=\"56\" xmlns="), std::string::npos);
  EXPECT_EQ(page.find("<svg "), page.find("<svg width"));
}

// The body has three characters but four bytes, because the accented letter takes two in UTF-8;
// Content-Length must be 4.
TEST(SignInReply, HeadersInOrderAndLengthInBytes) {
  EXPECT_EQ(sign_in_reply("h\xC3\xA9!"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 4\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nh\xC3\xA9!");
}

// ---- the wait ----

struct Waiting {
  TempDataDir data_dir;
  LoopbackListener listener;
  uint16_t port = listener.port();
  SignInCancel cancel;
  // Declared last, so it is destroyed first: the destructor of a std::async future blocks until
  // the thread ends, while the listener and cancel it uses still exist. A test that leaves early
  // may therefore wait out its limit here.
  std::future<Callback> result;

  // The deadline is fixed when start is called, not when the thread gets going. The lambda copies
  // w, but w points at this object's cancel, so the fixture must outlive the wait.
  void start(std::chrono::milliseconds limit = 10s,
             std::chrono::milliseconds read_limit = kCallbackReadLimit) {
    CallbackWait w{&cancel, Clock::now() + limit, read_limit};
    result = std::async(std::launch::async, [this, w] { return wait_for_callback(listener, w); });
  }
  bool done_within(std::chrono::milliseconds t) {
    return result.wait_for(t) == std::future_status::ready;
  }
};

// f.get() rethrows on this thread what the wait threw on its own, and uses up the future. The
// final StateMismatch is a value that no caller here expects, so the caller's comparison fails as
// well.
SignInError sign_in_error_of(std::future<Callback>& f) {
  try {
    f.get();
  } catch (const Error& e) {
    if (auto k = e.find<SignInError>()) return *k;
    ADD_FAILURE() << "unexpected error: " << e.text();
  }
  ADD_FAILURE() << "no error";
  return SignInError::StateMismatch;
}

TEST(SignInWait, StrayRequestsAreAnsweredOrClosedAndTheWaitGoesOn) {
  Waiting w;
  w.start();
  EXPECT_EQ(request(w.port, get("/favicon.ico")), kSignInNotFoundReply);
  EXPECT_EQ(request(w.port, get("/callback?code=abc")), "");   // no state: closed unanswered
  EXPECT_EQ(request(w.port, get("/callback?state=abc")), "");  // no code
  EXPECT_EQ(request(w.port, ""), "");                          // nothing sent at all
  EXPECT_EQ(request(w.port, "GET\r\n\r\n"), "");               // no target
  // The leading blank line counts as the request line, so the valid callback behind it is not
  // used.
  EXPECT_EQ(request(w.port, "\r\nGET /callback?code=1&state=2 HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(request(w.port, "GET /\r\n"), kSignInNotFoundReply);  // the method is not looked at
  EXPECT_FALSE(w.done_within(50ms));

  // A socket of its own instead of request(), which would block reading until the connection
  // closes, while here the reply is sent only after the result has been taken.
  int fd = connect_to(w.port);
  std::string req = get("/callback?code=c%2Bd+e&state=st&x=1");
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(w.done_within(5s));
  Callback cb = w.result.get();
  EXPECT_EQ(cb.code, "c+d e");
  EXPECT_EQ(cb.state, "st");
  ASSERT_TRUE(cb.connection.is_open());
  cb.connection.reply("done");
  // read_all adds "<no close>" if the connection stays open, so this also checks that reply()
  // closes it.
  EXPECT_EQ(read_all(fd), "done");
  ::close(fd);
}

// Each target ends its wait, so each gets a fresh listener.
TEST(SignInWait, ErrorParameterShowsCancelledPageWhateverElseItCarries) {
  for (const char* target :
       {"/callback?error=access_denied", "/callback?code=1&state=2&error=", "/callback?error"}) {
    Waiting w;
    w.start();
    EXPECT_EQ(request(w.port, get(target)),
              sign_in_reply(sign_in_page(kCancelledHeading, kCancelledText)))
        << target;
    ASSERT_TRUE(w.done_within(5s));
    EXPECT_EQ(sign_in_error_of(w.result), SignInError::Cancelled);
  }
}

TEST(SignInWait, CancelBeforeTheWaitIsRemembered) {
  Waiting w;
  w.cancel.fire();
  w.cancel.fire();  // a second fire changes nothing
  w.start();
  ASSERT_TRUE(w.done_within(2s));
  EXPECT_EQ(sign_in_error_of(w.result), SignInError::Cancelled);
}

TEST(SignInWait, CancelDuringTheWaitEndsItAtOnce) {
  Waiting w;
  w.start();
  EXPECT_FALSE(w.done_within(50ms));
  const auto at = Clock::now();
  w.cancel.fire();
  ASSERT_TRUE(w.done_within(2s));
  EXPECT_LT(Clock::now() - at, 500ms);
  EXPECT_EQ(sign_in_error_of(w.result), SignInError::Cancelled);
}

TEST(SignInWait, DeadlineGivesTimedOutEvenWithAnIdleConnection) {
  Waiting w;
  // The listener already accepts connections before the wait starts, so this one is pending when
  // the wait begins.
  int idle = connect_to(w.port);
  const auto at = Clock::now();
  w.start(200ms);
  ASSERT_TRUE(w.done_within(3s));
  EXPECT_GE(Clock::now() - at, 200ms);
  EXPECT_EQ(sign_in_error_of(w.result), SignInError::TimedOut);
  EXPECT_EQ(read_all(idle), "");  // closed when the wait ended
  ::close(idle);
}

TEST(SignInWait, IdleConnectionDoesNotHoldUpTheCallback) {
  Waiting w;
  // The read limit of 5 s is above the 1 s bound checked below, so a wait that served connections
  // one after another would fail.
  w.start(10s, 5s);
  int idle = connect_to(w.port);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(50ms);
  const auto at = Clock::now();
  int fd = connect_to(w.port);
  std::string req = get("/callback?code=c&state=s");
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(w.done_within(3s));
  EXPECT_LT(Clock::now() - at, 1s);  // far below the idle connection's read limit
  EXPECT_EQ(w.result.get().code, "c");
  ::close(fd);
  ::close(idle);
}

TEST(SignInWait, IdleConnectionIsDroppedAfterItsReadLimit) {
  Waiting w;
  // With 100 ms to read and 10 s to wait, a close within 2 s can only come from the read limit.
  w.start(10s, 100ms);
  int idle = connect_to(w.port);
  const auto at = Clock::now();
  EXPECT_EQ(read_all(idle), "");
  EXPECT_LT(Clock::now() - at, 2s);
  ::close(idle);
  EXPECT_FALSE(w.done_within(0ms));  // the wait goes on
  w.cancel.fire();
  EXPECT_EQ(sign_in_error_of(w.result), SignInError::Cancelled);
}

TEST(SignInListener, PortIsClosedOnceTheListenerIsGone) {
  uint16_t port;
  {
    LoopbackListener listener;
    port = listener.port();
    EXPECT_NE(port, 0);
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(connect_to(port), -1);
}

}  // namespace
}  // namespace kvr
