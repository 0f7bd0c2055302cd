/*
 * Runs the launcher's whole sign-in against a fake browser and a fake token service, both on
 * loopback, after smaller tests of the PKCE values, the address and the cancel slot. run_sign_in
 * hands an address to the fake desktop, which starts the browser script on its own thread; the
 * script calls back to the port named in that address, and the service checks the verifier against
 * the challenge before it gives a token. The fixture then compares what the browser saw with the
 * token in memory, on disk and in the returned view. Three threads touch its state, so the client
 * and the replies have a lock each.
 */
#include "core/api/signin.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/api/token_store.hpp"
#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/local/folders.hpp"
#include "tests/core/api/loopback_client.hpp"
#include "tests/core/api/temp_data_dir.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/support/recording_desktop.hpp"

namespace kvr {
namespace {

using namespace kvr::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SHA-256 straight from OpenSSL, apart from the code under test.
std::string sha256_raw(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  // The digest is raw bytes that may include zeros, so the string is built from len and not from a
  // terminator.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Padding with "=" is refused too. An empty string passes, so callers check the length separately.
bool is_base64url(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(SignInPkce, FreshUrlSafeValuesAndS256Challenge) {
  const PkcePair a = new_pkce_pair();
  const PkcePair b = new_pkce_pair();
  // Unpadded base64url carries 6 bits a character: 64 characters hold 48 bytes, 43 hold the 32
  // bytes of a SHA-256 digest, and 22 hold 16 bytes.
  EXPECT_EQ(a.verifier.size(), 64u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.state.size(), 22u);
  for (const auto* s : {&a.verifier, &a.challenge, &a.state}) EXPECT_TRUE(is_base64url(*s)) << *s;
  // The hash is taken over the verifier's text as sent, not over the bytes that text encodes.
  EXPECT_EQ(base64url_decode(a.challenge), sha256_raw(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(a.state, b.state);
}

// Form encoding turns the space into "+" and "~" into "%7E", while "-" and "_" pass unchanged, so
// a base64url challenge appears in the address as it is.
TEST(SignInAddress, ParametersFormEncodedInOrder) {
  const PkcePair pkce{"v", "ab-_Z9", "s t~"};
  EXPECT_EQ(sign_in_address("https://example.test", pkce, "http://127.0.0.1:5123/callback"),
            "https://example.test/launcher/signin?challenge=ab-_Z9"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback&state=s+t%7E");
  EXPECT_EQ(sign_in_address("http://127.0.0.1:8080", pkce, "r"),
            "http://127.0.0.1:8080/launcher/signin?challenge=ab-_Z9&redirect_uri=r&state=s+t%7E");
  // Refused are an empty site, a missing scheme or host, a space in the host, a port above 65535
  // or not numeric, and a scheme that is empty or starts with a digit.
  for (const char* site : {"", "example.test", "https://", "https://a b", "https://a:99999",
                           "https://a:x", "://a", "1http://a"}) {
    EXPECT_THROW(sign_in_address(site, pkce, "r"), Error) << site;
  }
}

// clear takes the caller's own cancel object and empties the slot only if that one is still in it.
// Otherwise a finishing sign-in would take away the means to cancel the newer one. cancel fires
// the held object and leaves the slot empty.
TEST(SignInSlot, CancelReachesTheNewestAndAnOldSignInLeavesItAlone) {
  SignInSlot slot;
  slot.cancel();  // nothing waits: nothing happens
  auto first = std::make_shared<SignInCancel>();
  auto second = std::make_shared<SignInCancel>();
  slot.put(first);
  slot.put(second);
  slot.clear(first);  // the first sign-in's wait ended
  EXPECT_FALSE(slot.empty());
  slot.cancel();
  EXPECT_FALSE(first->fired());
  EXPECT_TRUE(second->fired());
  EXPECT_TRUE(slot.empty());
}

// ---- the whole flow, with a fake browser and a fake service on loopback ----

struct Visit {
  std::string url, challenge, state, redirect_uri;
  uint16_t port = 0;
};

Visit visit_of(const std::string& url) {
  const std::string_view query = request_target_query(url);
  Visit v;
  v.url = url;
  v.challenge = callback_query_param(query, "challenge").value_or("");
  v.state = callback_query_param(query, "state").value_or("");
  v.redirect_uri = callback_query_param(query, "redirect_uri").value_or("");
  v.port = static_cast<uint16_t>(std::stoi(v.redirect_uri.substr(v.redirect_uri.rfind(':') + 1)));
  return v;
}

// Opens "URLs" by running the browser script on a thread of its own.
struct FakeDesktop {
  test::RecordingDesktop desktop;
  std::function<void(const Visit&)> browser;
  std::vector<std::thread> threads;

  FakeDesktop() {
    // The script needs its own thread because request() blocks until it is answered, and the
    // sign-in can only answer once this callback has returned. With no script set, no thread is
    // started.
    desktop.on_open_url = [this](const std::string& url) {
      if (browser) threads.emplace_back(browser, visit_of(url));
    };
  }
  ~FakeDesktop() {
    // Destroying a std::thread that is still joinable ends the process. After run() the list is
    // empty and nothing is left to join.
    for (auto& t : threads) t.join();
  }
  // Gives an empty Visit with port 0 when no address was opened.
  Visit last_visit() const {
    const auto urls = desktop.calls_of("open_url");
    return urls.empty() ? Visit{} : visit_of(urls.back().get<std::string>());
  }
  size_t forward() const { return desktop.calls_of("bring_main_window_forward").size(); }
};

// The full HTTP answer, headers included, since that is what request() returns and the tests
// compare.
std::string page(std::string_view heading, std::string_view text) {
  return sign_in_reply(sign_in_page(heading, text));
}

// A sign-in against a fake service on loopback, with the central state's client and the real
// token store in a data folder of the test's own.
class SignInFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.server.Post("/v1/launcher/token", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
      const json::Value body = json::Value::parse(req.body);
      // A test's own answer_ replaces the check below entirely.
      if (answer_) return answer_(body, res);
      // The service's own check: the verifier belongs to the challenge the browser carried.
      const Visit v = desktop_.last_visit();
      std::set<std::string> keys;
      // The keys are compared as a whole set, so an extra member in the body is refused just like
      // a missing one.
      for (const auto& [k, _] : body.items()) keys.insert(k);
      const bool good = keys == std::set<std::string>{"code", "redirectUri", "verifier"} &&
                        base64url_encode(sha256_raw(body.value("verifier", ""))) == v.challenge &&
                        body.value("redirectUri", "") == v.redirect_uri;
      if (good) {
        // The token is derived from the code, so one value can be followed through the service,
        // the memory, the file and the view.
        res.set_content(json::Value{{"token", "tok:" + body.value("code", "")}}.dump(),
                        "application/json");
      } else {
        res.status = 400;
        res.set_content(R"({"error": {"code": "bad_verifier", "message": "Verifier refused."}})",
                        "application/json");
      }
    });
    api_.start();
    // Starting from a known token lets the failure tests tell "left alone" from "cleared".
    app_api_ = test_client(api_.base(), "old-token");
  }

  // Builds the host from callbacks that stand for the launcher's central state, then blocks until
  // the sign-in is over. It may be called several times in one test; the token, the recorded calls
  // and the replies carry over between runs.
  SignInResult run(SignInLimits limits = {}) {
    SignInHost host{
        desktop_.desktop,
        slot_,
        [this] {
          std::lock_guard lock(app_lock_);
          return app_api_.environment;
        },
        [this] {
          // The hook runs before the lock is taken. The lambda returns a copy of the client, so
          // the exchange works on that copy and the lock is not held while it talks to the
          // service.
          if (before_wait_) before_wait_();
          std::lock_guard lock(app_lock_);
          return app_api_;
        },
        [this](const std::string& token) {
          std::lock_guard lock(app_lock_);
          set_token(app_api_, token);
        },
        [this] {
          // The view is built from the token in memory at this moment, so a view with the new
          // token shows that the refresh came after the store.
          ++refreshes_;
          std::lock_guard lock(app_lock_);
          return SignInResult{json::Value{{"token", app_api_.token.value_or("")}}.dump(), ""};
        },
    };
    SignInResult r = run_sign_in(host, product(), limits);
    // What the browser saw is complete once its thread is done.
    for (auto& t : desktop_.threads) t.join();
    // Joined threads must leave the list, because joining them again in the destructor or after
    // the next run would throw.
    desktop_.threads.clear();
    return r;
  }

  // Counts the requests that reached the fake service, so 0 means that no exchange was tried.
  size_t exchanges() const { return api_.seen().size(); }
  json::Value last_body() const { return json::Value::parse(api_.seen().back().body); }
  std::optional<std::string> token_in_memory() {
    std::lock_guard lock(app_lock_);
    return app_api_.token;
  }
  // A missing file gives std::nullopt, which differs from a file with empty text.
  std::optional<std::string> token_on_disk() const {
    std::ifstream in(token_file_path(Environment::Production), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Nothing changed: the token held before the sign-in is still the one in use.
  void expect_token_unchanged() {
    EXPECT_EQ(token_in_memory(), "old-token");
    EXPECT_EQ(token_on_disk(), std::nullopt);
  }

  // What the browser saw, written by its thread; read after the run.
  void remember(std::string reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::vector<std::string> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

  // The browser requests these targets one after another and remembers each answer.
  void browse(std::vector<std::function<std::string(const Visit&)>> targets) {
    // The targets are copied into the script, which runs after browse() has returned. request()
    // returns only when its connection closes or its time is up, so the answers are stored in the
    // order of the targets.
    desktop_.browser = [this, targets](const Visit& v) {
      for (const auto& target : targets) remember(request(v.port, get(target(v))));
    };
  }
  static std::function<std::string(const Visit&)> fixed(std::string target) {
    return [target](const Visit&) { return target; };
  }
  // The code goes into the query as given, so callers pass it already form-encoded.
  static std::function<std::string(const Visit&)> callback(std::string code) {
    return [code](const Visit& v) { return "/callback?code=" + code + "&state=" + v.state; };
  }

  TempDataDir data_dir_;
  // The browser threads use mutex_ and replies_, which are declared later and so destroyed before
  // this member joins its threads. run() joins them first, and a script must not be started
  // outside it.
  FakeDesktop desktop_;
  SignInSlot slot_;
  TestServer api_;
  std::mutex app_lock_;  // the central state's lock over its client
  ApiClient app_api_;
  std::mutex mutex_;
  std::vector<std::string> replies_;
  // Called on the server's thread while run() is blocked, so set it before the run.
  std::function<void(const json::Value&, httplib::Response&)> answer_;
  std::function<void()> before_wait_;
  int refreshes_ = 0;
};

std::string signed_in_page() {
  return page(kSignedInHeading, fmt::format("You can close this tab and go back to the {}.",
                                            product().launcher_name));
}

// The two half callbacks, one without a state and one without a code, are closed unanswered and do
// not end the wait. The code "a%2Bb+c" arrives at the service as "a+b c".
TEST_F(SignInFlow, StrayRequestsThenTheCallbackSignsIn) {
  browse({fixed("/favicon.ico"), fixed("/callback?code=only"),
          [](const Visit& v) { return "/callback?state=" + v.state; }, callback("a%2Bb+c")});
  const SignInResult r = run();

  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(*r.view, (json::Value{{"token", "tok:a+b c"}}).dump());  // refreshed after storing
  EXPECT_EQ(replies(), (std::vector<std::string>{std::string(kSignInNotFoundReply), "", "",
                                                 signed_in_page()}));
  // The service saw the decoded code and the verifier of the challenge (its check passed).
  ASSERT_EQ(exchanges(), 1u);
  EXPECT_EQ(last_body()["code"], "a+b c");
  EXPECT_EQ(api_.seen().back().authorization, "Bearer old-token");  // the copied client
  EXPECT_EQ(token_in_memory(), "tok:a+b c");
  EXPECT_EQ(token_on_disk(), "tok:a+b c");
  EXPECT_EQ(desktop_.forward(), 1u);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_TRUE(slot_.empty());

  const Visit v = desktop_.last_visit();
  EXPECT_TRUE(v.url.starts_with(product().environment(Environment::Production).site +
                                "/launcher/signin?challenge="))
      << v.url;
  EXPECT_EQ(v.redirect_uri, fmt::format("http://127.0.0.1:{}/callback", v.port));
  EXPECT_EQ(connect_to(v.port), -1);  // the port is closed once the sign-in ended
}

// The callback carries a code and the right state, yet the error parameter decides.
TEST_F(SignInFlow, ErrorParameterCancelsWithThePage) {
  browse({[](const Visit& v) { return "/callback?code=c&state=" + v.state + "&error=denied"; }});
  const SignInResult r = run();
  EXPECT_FALSE(r.view);
  EXPECT_EQ(r.error, "Sign-in was cancelled.");
  EXPECT_EQ(replies(), std::vector<std::string>{page(kCancelledHeading, kCancelledText)});
  EXPECT_EQ(exchanges(), 0u);
  expect_token_unchanged();
  EXPECT_EQ(desktop_.forward(), 0u);
  EXPECT_TRUE(slot_.empty());
}

// The browser gets the failure page, and the code is never sent to the service.
TEST_F(SignInFlow, StateMismatchStoresNothing) {
  browse({fixed("/callback?code=c&state=someone-else")});
  const SignInResult r = run();
  EXPECT_EQ(r.error, "Sign-in didn't match this launcher. Please try again.");
  EXPECT_EQ(replies(), std::vector<std::string>{page(kFailedHeading, kStartAgainText)});
  EXPECT_EQ(exchanges(), 0u);
  expect_token_unchanged();
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(SignInFlow, CancelBeforeTheWaitIsRemembered) {
  // No browser script is set here, so only the remembered cancel can end the wait before its
  // limit.
  before_wait_ = [this] { slot_.cancel(); };  // after the slot is filled, before the wait
  const SignInResult r = run();
  EXPECT_EQ(r.error, "Sign-in was cancelled.");
  EXPECT_TRUE(slot_.empty());
  EXPECT_EQ(connect_to(desktop_.last_visit().port), -1);
}

TEST_F(SignInFlow, CancelDuringTheWaitLeavesTheTabUnanswered) {
  desktop_.browser = [this](const Visit& v) {
    int fd = connect_to(v.port);  // a tab that never sends its request
    std::this_thread::sleep_for(50ms);
    slot_.cancel();
    remember(read_all(fd));
    ::close(fd);
  };
  const auto at = Clock::now();
  const SignInResult r = run();
  // The bound is below the 5 s after which read_all gives up, so the close must come from the
  // sign-in.
  EXPECT_LT(Clock::now() - at, 3s);
  EXPECT_EQ(r.error, "Sign-in was cancelled.");
  // An empty reply means closed without a byte sent; a connection left open would give "<no
  // close>".
  EXPECT_EQ(replies(), std::vector<std::string>{""});
}

TEST_F(SignInFlow, NoCallbackTimesOutAndClosesThePort) {
  const auto at = Clock::now();
  const SignInResult r = run({.wait = 200ms});
  EXPECT_GE(Clock::now() - at, 200ms);
  EXPECT_EQ(r.error, "Sign-in timed out. Please try again.");
  EXPECT_TRUE(slot_.empty());
  EXPECT_EQ(connect_to(desktop_.last_visit().port), -1);
}

TEST_F(SignInFlow, IdleConnectionFirstThenTheCallbackCompletes) {
  desktop_.browser = [this](const Visit& v) {
    int idle = connect_to(v.port);  // a speculative connection that sends nothing
    std::this_thread::sleep_for(50ms);
    remember(request(v.port, get("/callback?code=c&state=" + v.state)));
    ::close(idle);
  };
  const auto at = Clock::now();
  const SignInResult r = run();  // the default read limit, far above the time taken
  EXPECT_LT(Clock::now() - at, 3s);
  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(replies(), std::vector<std::string>{signed_in_page()});
  EXPECT_EQ(token_on_disk(), "tok:c");
}

// The service answers with success each time, but the token is empty, absent, a number, or the
// body is an array or nothing at all. All five must end in the same error and leave the old token
// in use.
TEST_F(SignInFlow, ReplyWithoutATokenIsAFailure) {
  for (const char* reply : {R"({"token": ""})", R"({})", R"({"token": 5})", R"([])", ""}) {
    SCOPED_TRACE(reply);
    // Cleared without the lock, which is fine between runs because the browser threads have been
    // joined.
    replies_.clear();
    answer_ = [reply](const json::Value&, httplib::Response& res) {
      res.set_content(reply, "application/json");
    };
    browse({callback("c")});
    const SignInResult r = run();
    EXPECT_FALSE(r.view);
    EXPECT_EQ(r.error, user_message(message_error("the sign-in reply held no token")));
    EXPECT_EQ(replies(), std::vector<std::string>{page(kFailedHeading, kStartAgainText)});
    expect_token_unchanged();
    EXPECT_EQ(desktop_.forward(), 0u);
  }
}

TEST_F(SignInFlow, ExchangeFailureShowsTheServiceText) {
  answer_ = [](const json::Value&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error": {"code": "busy", "message": "Sign-in is resting."}})",
                    "application/json");
  };
  browse({callback("c")});
  SignInResult r = run();
  EXPECT_EQ(r.error, "Sign-in is resting.");
  // The service's own message appears both on the page and in the result.
  EXPECT_EQ(replies(), std::vector<std::string>{page(kFailedHeading, "Sign-in is resting.")});
  expect_token_unchanged();

  // The service out of reach: the page carries the transport's text, the launcher the sentence.
  replies_.clear();
  // Binding keeps the port from being given to another process, and without listen a connection to
  // it is refused, so the failure is quick and repeatable.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The bind asked for port 0, so the kernel chose one; getsockname reads back which.
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  app_api_.api = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  r = run();
  ::close(bound);
  EXPECT_EQ(r.error, "Can't reach the servers. Check your internet connection.");
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_NE(replies()[0].find("can't reach the servers: "), std::string::npos) << replies()[0];
  expect_token_unchanged();
}

// The cancel comes from the service's handler, in the middle of the exchange. The wait is over by
// then, so the sign-in still completes and saves its token.
TEST_F(SignInFlow, CancelAfterTheCallbackHasNoEffect) {
  answer_ = [this](const json::Value& body, httplib::Response& res) {
    slot_.cancel();
    res.set_content(json::Value{{"token", "tok:" + body.value("code", "")}}.dump(),
                    "application/json");
  };
  browse({callback("c")});
  const SignInResult r = run();
  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(token_on_disk(), "tok:c");
}

TEST_F(SignInFlow, TokenThatCannotBeSavedIsReported) {
  // The data folder cannot be made: a file stands where its parent should be.
  const std::filesystem::path blocker = data_dir_.data().parent_path() / "file";
  std::ofstream(blocker) << "x";
  testing::ScopedDataDir blocked(blocker / "data");
  // The expected text comes from making the same write fail directly. The assertion that it is not
  // empty proves that the blocked folder really stops a write before the sign-in is tried.
  std::string want;
  try {
    write_token(Environment::Production, "t");
  } catch (const Error& e) {
    want = user_message(e);
  }
  ASSERT_FALSE(want.empty());
  browse({callback("c")});
  const SignInResult r = run();
  EXPECT_FALSE(r.view);
  EXPECT_EQ(r.error, want);
  // A token that could not be saved must not be used in memory either, or it would be lost at the
  // next start.
  EXPECT_EQ(token_in_memory(), "old-token");
  EXPECT_EQ(desktop_.forward(), 0u);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(SignInFlow, BrowserThatCannotOpenEndsAtOnce) {
  desktop_.desktop.fail_open_url = true;
  const SignInResult r = run();
  EXPECT_EQ(r.error, kBrowserFailedText);
  EXPECT_TRUE(slot_.empty());
  EXPECT_EQ(exchanges(), 0u);
  std::stringstream log;
  // The temporary stream lives until the end of this statement, long enough for its buffer to be
  // read out.
  log << std::ifstream(log_path()).rdbuf();
  EXPECT_NE(log.str().find("sign-in: couldn't open the browser: no browser"), std::string::npos)
      << log.str();
}

}  // namespace
}  // namespace kvr
