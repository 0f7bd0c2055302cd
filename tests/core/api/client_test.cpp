/*
 * Exercises the API client over loopback sockets: building it, sending requests, decoding replies,
 * time limits, redirects and connection reuse. Most tests register routes on a TestServer, start
 * it, point a client at its base address and then compare the result or the requests the server
 * recorded. Failures go through api_error_of, which extracts the ApiError so its variant, code and
 * message can be checked. Hosts that stay silent or refuse a connection are made with raw sockets
 * instead. The last two tests check the HTTP text helpers and need no server.
 */
#include "core/api/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "tests/core/api/test_server.hpp"

namespace kvr {

// A record with one required field, the least that typed decoding needs. Its Record specialization
// stands outside the unnamed namespace because a specialization must be declared in a namespace
// enclosing the template.
struct Probe {
  std::string name;
};
template <>
struct json::Record<Probe> {
  // This name appears in reader errors, as in "expected struct Probe" further down.
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields = std::make_tuple(json::req("name", &Probe::name));
};

namespace {

using namespace std::chrono_literals;
using test::TestServer;
using Clock = std::chrono::steady_clock;

// Runs `fn` and returns the ApiError found in what it throws. Without one it records a failure and
// returns a default value, so the caller's checks still run. ADD_FAILURE is used because FAIL
// returns void and can't stand in a function with a result.
ApiError api_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    if (const auto* api = e.find<ApiError>()) return *api;
    ADD_FAILURE() << "not an ApiError: " << e.text();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The message a client falls back to when the error body does not supply one as a string.
constexpr const char* kDefault = "Something went wrong on our servers. Please try again.";

TEST(ApiClient, UserAgentAndBaseComeFromTheProduct) {
  EXPECT_EQ(user_agent(), "KVRLauncher/1.2.0 (kvr)");
  ApiClient production = new_api_client(Environment::Production, std::nullopt);
  ApiClient staging = new_api_client(Environment::Staging, "t");
  EXPECT_EQ(production.api, "https://api.kaverine.example");
  EXPECT_EQ(staging.api, "https://api.staging.kaverine.example");
  EXPECT_EQ(staging.environment, Environment::Staging);
  EXPECT_EQ(staging.token, "t");
  EXPECT_EQ(production.limits.connect, 10s);
  EXPECT_EQ(production.limits.request, 30s);
  EXPECT_EQ(production.limits.download, 300s);
  ApiClient copy = production;
  // Copying an ApiClient shares the underlying HTTP client by pointer, which the connection reuse
  // test further down depends on.
  EXPECT_EQ(copy.http_client.get(), production.http_client.get());
}

TEST(ApiClient, UserAgentThatIsNoHeaderValueStopsWithHttpClient) {
  Product p = product();
  // The launcher name goes into the User-Agent header, where a line feed is not allowed. The
  // refusal comes while the client is built, before there is any request.
  p.launcher_name = "KVR\nLauncher";
  try {
    new_api_client(Environment::Production, std::nullopt, p);
    FAIL() << "built";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "http client");
  }
}

TEST(ApiClient, ErrorBodiesBecomeApiErrors) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
    bool body_null;
  };
  // Code and message fall back separately: a numeric message gives the default text but keeps code
  // "x", while an object as code gives "error" but keeps message "m". The parsed body is kept even
  // when its shape is unexpected, and is null if it is empty or not JSON. The 302 has no Location
  // to follow, so it is reported like any other error status.
  const std::vector<Case> cases = {
      {500, "oops, not json", "error", kDefault, true},
      {403, R"({"error":{"code":"no_channel","message":"Nope."}})", "no_channel", "Nope.", false},
      {403, R"({"error":{"code":"x","message":5}})", "x", kDefault, false},
      {404, R"({"error":"flat"})", "error", kDefault, false},
      {409, R"({"error":{"code":{"a":1},"message":"m"}})", "error", "m", false},
      {401, "", "error", kDefault, true},
      {502, R"({"error":{"code":"server","message":"down"},"extra":1})", "server", "down", false},
      {302, R"({"error":{"code":"moved","message":"no location"}})", "moved", "no location", false},
  };
  TestServer server;
  server.server.Get(R"(/v1/case/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // The number in the path selects the row. `cases` is declared before the server and so
    // outlives the handler that refers to it.
    const Case& c = cases.at(std::stoul(req.matches[1]));
    res.status = c.status;
    res.set_content(c.body, "application/json");
  });
  server.start();
  ApiClient client = test::test_client(server.base());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    ApiError e = api_error_of([&] { api_request_json(client, "GET", fmt::format("/case/{}", i)); });
    EXPECT_EQ(e.variant, ApiError::Variant::Api);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    if (c.body_null) {
      EXPECT_TRUE(e.body.is_null());
    } else {
      EXPECT_EQ(e.body, json::parse(c.body));
    }
  }
}

TEST(ApiClient, SuccessRepliesDecodeOrAreUnexpected) {
  TestServer server;
  server.server.Post("/v1/auth/signout",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.server.Get("/v1/number", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("42", "application/json");
  });
  server.server.Get("/v1/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  server.server.Get("/v1/probe", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"a","other":[1]})", "application/json");
  });
  server.server.Get("/v1/twice", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"a","name":"b"})", "application/json");
  });
  server.start();
  ApiClient client = test::test_client(server.base());

  // A 204 has no body, and the untyped call reports that as a null value and not as an error.
  EXPECT_TRUE(sign_out(client).is_null());
  EXPECT_EQ(api_request_json(client, "GET", "/number"), json::Value(42));
  // The untyped call turns a body that is not JSON into null, whereas the typed call for
  // json::Value below refuses the same reply.
  EXPECT_TRUE(api_request_json(client, "GET", "/text").is_null());
  EXPECT_EQ(api_request<json::Value>(client, "GET", "/number"), json::Value(42));
  ApiError text = api_error_of([&] { api_request<json::Value>(client, "GET", "/text"); });
  EXPECT_EQ(text.variant, ApiError::Variant::Network);
  EXPECT_EQ(text.message, "unexpected reply: the body is not JSON");
  // The reply has an extra field "other", which is skipped; a repeated known field, as in /twice,
  // is an error.
  EXPECT_EQ(api_request<Probe>(client, "GET", "/probe").name, "a");
  ApiError number = api_error_of([&] { api_request_envelope(client, "GET", "/number"); });
  EXPECT_EQ(number.variant, ApiError::Variant::Network);
  EXPECT_TRUE(number.message.starts_with("unexpected reply: ")) << number.message;

  struct Case {
    std::string path;
    std::string text;
  };
  // For a record, the text body shows up as null in the message, since it was already turned into
  // null before decoding. The comparison is by prefix because the reader may add a position.
  for (const Case& c : std::vector<Case>{
           {"/number", "unexpected reply: invalid type: integer `42`, expected struct Probe"},
           {"/text", "unexpected reply: invalid type: null, expected struct Probe"},
           {"/twice", "unexpected reply: duplicate field `name`"}}) {
    ApiError e = api_error_of([&] { api_request<Probe>(client, "GET", c.path); });
    EXPECT_EQ(e.variant, ApiError::Variant::Network) << c.path;
    EXPECT_TRUE(e.message.starts_with(c.text)) << e.message;
  }
}

TEST(ApiClient, AsksForACompressedReplyAndReadsItDecoded) {
  json::Value games = json::Value::array();
  // Five hundred similar entries make the text repetitive enough to shrink below a quarter of its
  // size, which the check on the raw reply requires.
  for (int i = 0; i < 500; ++i) games.push_back({{"id", fmt::format("game-{}", i)}, {"size", i}});
  const std::string text = json::write_compact(json::Value{{"games", games}});
  TestServer server;
  server.answer_all(text, text);
  server.start();
  // The server compresses JSON for a client that asks.
  httplib::Client probe(server.base());
  // Decompression is off so the reply can be seen as it was sent. This confirms that the server
  // really compresses; otherwise the client checks below would pass without decoding anything.
  probe.set_decompress(false);
  auto raw = probe.Get("/v1/probe", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->get_header_value("Content-Encoding"), "gzip");
  ASSERT_LT(raw->body.size(), text.size() / 4);

  ApiClient client = test::test_client(server.base(), "tok-1");
  EXPECT_EQ(api_request_json(client, "GET", "/launcher/catalogue"), json::parse(text));
  EXPECT_EQ(exchange_token(client, "c", "v", "http://127.0.0.1:9/callback"), json::parse(text));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Starts at 1 because request 0 came from the raw probe, which asked for gzip alone.
  for (size_t i = 1; i < seen.size(); ++i) {
    for (const char* coding : {"gzip", "br"}) {
      EXPECT_NE(seen[i].accept_encoding.find(coding), std::string::npos)
          << seen[i].path << ": " << seen[i].accept_encoding;
    }
  }
}

TEST(ApiClient, SendsTheBearerOnlyWhenSignedInAndJoinsThePathAsText) {
  TestServer server;
  server.answer_all("{}", "{}");
  server.start();
  ApiClient signed_out = test::test_client(server.base());
  ApiClient signed_in = test::test_client(server.base(), "tok-1");
  // The base address is joined to the path as text, so its trailing slash survives and the
  // recorded path begins with "//v1".
  ApiClient slash = test::test_client(server.base() + "/");

  api_request_json(signed_out, "GET", "/launcher/catalogue");
  api_request_json(signed_in, "GET", "/launcher/catalogue?x=1");
  api_request_json(slash, "GET", "/launcher/catalogue");
  exchange_token(signed_out, "c", "v", "http://127.0.0.1:9/callback");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].has_authorization);
  EXPECT_EQ(seen[0].path, "/v1/launcher/catalogue");
  EXPECT_EQ(seen[0].user_agent, "KVRLauncher/1.2.0 (kvr)");
  EXPECT_EQ(seen[1].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[1].path, "/v1/launcher/catalogue?x=1");
  EXPECT_EQ(seen[2].path, "//v1/launcher/catalogue");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].path, "/v1/launcher/token");
  EXPECT_EQ(seen[3].content_type, "application/json");
  // Compared as parsed values, so the order of members and the spacing don't matter.
  EXPECT_EQ(
      json::parse(seen[3].body),
      json::parse(R"({"code":"c","verifier":"v","redirectUri":"http://127.0.0.1:9/callback"})"));
}

TEST(ApiClient, EndpointsEncodeWhatTheyAreGiven) {
  TestServer server;
  server.answer_all("[]", "{}");
  server.start();
  ApiClient client = test::test_client(server.base(), "t");
  pvp_token(client, "vornhale");
  // The mode holds a slash and a space, so it has to arrive as duel%2F2v2%20ranked to remain one
  // query value.
  fetch_leaderboard(client, "vornhale", "duel/2v2 ranked");
  sign_out(client);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/pvp/vornhale/token");
  EXPECT_EQ(seen[0].method, "POST");
  // A POST with nothing to say still sends an empty JSON object, here and for signing out.
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].path, "/v1/pvp/vornhale/leaderboard?mode=duel%2F2v2%20ranked");
  EXPECT_EQ(seen[2].path, "/v1/auth/signout");
  EXPECT_EQ(seen[2].body, "{}");
}

TEST(ApiClient, ServerThatNeverAnswersHitsTheRequestLimit) {
  TestServer server;
  server.server.Get("/v1/slow",
                    [&](const httplib::Request&, httplib::Response&) { server.hang(); });
  server.start();
  // Just the middle limit, the one for a whole request, is short. The connection itself succeeds,
  // so the 300 ms can't come from the connect limit.
  ApiClient client = test::test_client(server.base(), std::nullopt, {10s, 300ms, 300s});
  auto start = Clock::now();
  ApiError e = api_error_of([&] { api_request_json(client, "GET", "/slow"); });
  auto took = Clock::now() - start;
  EXPECT_EQ(e.variant, ApiError::Variant::Network);
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 3s);
  // The user sees a general text about the connection, whatever detail the ApiError carries.
  EXPECT_EQ(user_message(Error(e)), "Can't reach the servers. Check your internet connection.");
}

// A listening socket whose accept queue is full: the next connection attempt is never answered.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for the fillers and for port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Linux still queues one connection with a backlog of 0, and nothing here calls accept, so
    // three attempts are enough to fill it.
    listen(listener_, 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because an attempt that finds the queue full would otherwise hold up the
      // constructor. The result of connect is ignored: still being in progress is expected.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // Gives the kernel time to place the fillers in the queue before a test tries its own
    // connection.
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  // Descriptors owned by this object and kept open until the destructor, so the queue stays
  // occupied while a test runs.
  std::vector<int> fillers_;
};

TEST(ApiClient, HostThatNeverAnswersTheConnectionHitsTheConnectLimit) {
  FullBacklog backlog;
  // Connect is limited to 300 ms and the whole request to 20 s. Ending in under 5 s therefore
  // shows that the connect limit applied.
  ApiClient client = test::test_client(fmt::format("http://127.0.0.1:{}", backlog.port()),
                                       std::nullopt, {300ms, 20s, 300s});
  auto start = Clock::now();
  ApiError e = api_error_of([&] { api_request_json(client, "GET", "/x"); });
  auto took = Clock::now() - start;
  EXPECT_EQ(e.variant, ApiError::Variant::Network);
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 5s);
}

TEST(ApiClient, RefusedConnectionIsNetwork) {
  // A port that was bound and released without listening: nobody answers there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Reads the port chosen by bind. `addr` keeps it after the socket is closed.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  int port = ntohs(addr.sin_port);
  ApiClient client = test::test_client(fmt::format("http://127.0.0.1:{}", port));
  ApiError e = api_error_of([&] { api_request_json(client, "GET", "/x"); });
  EXPECT_EQ(e.variant, ApiError::Variant::Network);
  // The wording comes from below the client and may vary, so it is enough that there is some.
  EXPECT_FALSE(e.message.empty());
}

TEST(ApiClient, RefusesPlainHttpAndBadHeadersBeforeSending) {
  TestServer server;
  server.answer_all("{}");
  server.start();
  ApiClientOptions strict;
  // Turns off the exception that lets the other tests use plain http on loopback.
  strict.allow_loopback_http = false;
  ApiClient no_http = new_api_client(Environment::Production, "secret-token",
                                     test::product_with_api(server.base()), strict);
  ApiError e = api_error_of([&] { api_request_json(no_http, "GET", "/x?sig=abc"); });
  EXPECT_EQ(e.variant, ApiError::Variant::Network);
  EXPECT_NE(e.message.find("only https"), std::string::npos) << e.message;
  // The message may name the address but must leave out the query, which can carry a signature.
  EXPECT_EQ(e.message.find("sig=abc"), std::string::npos) << e.message;

  ApiClient other_scheme = test::test_client("ftp://127.0.0.1:21");
  EXPECT_EQ(api_error_of([&] { api_request_json(other_scheme, "GET", "/x"); }).variant,
            ApiError::Variant::Network);

  // The CR LF would end the Authorization header and start another one. The request is refused
  // before it is sent, and the message does not repeat the token.
  ApiClient bad_token = test::test_client(server.base(), "abc\r\nX-Evil: 1");
  e = api_error_of([&] { api_request_json(bad_token, "GET", "/x"); });
  EXPECT_EQ(e.variant, ApiError::Variant::Network);
  EXPECT_EQ(e.message.find("abc"), std::string::npos) << e.message;
  // Neither the plain http request nor the one with the bad token may have reached this server.
  EXPECT_TRUE(server.seen().empty());
}

// A redirect to the second server arrives there without the Authorization header, while one that
// stays on the first server keeps it. The landing route exists on both, and its reply tells which
// one was reached.
TEST(ApiClient, RedirectsKeepTheBearerOnlyOnTheSameHost) {
  TestServer other;
  other.server.Get("/v1/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"where":"other"})", "application/json");
  });
  other.start();
  TestServer server;
  server.server.Get("/v1/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base() + "/v1/landing");
  });
  server.server.Get("/v1/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/v1/landing");
  });
  server.server.Get("/v1/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"where":"here"})", "application/json");
  });
  server.start();
  ApiClient client = test::test_client(server.base(), "tok");

  EXPECT_EQ(api_request_json(client, "GET", "/away")["where"], "other");
  EXPECT_EQ(api_request_json(client, "GET", "/here")["where"], "here");
  auto away = other.seen();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].has_authorization);
  auto here = server.seen();
  // The three are /away, /here and the landing page that /here led to, so index 2 is the followed
  // request.
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(here[2].path, "/v1/landing");
  EXPECT_EQ(here[2].authorization, "Bearer tok");
}

TEST(ApiClient, CopiesShareOneClientAndReuseConnections) {
  TestServer server;
  server.answer_all("{}");
  server.start();
  ApiClient client = test::test_client(server.base());
  for (int i = 0; i < 3; ++i) {
    ApiClient copy = client;
    api_request_json(copy, "GET", "/again");
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The remote port is the client's end of the connection, so equal ports mean that the three
  // calls in a row used one connection, even through separate copies.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      ApiClient copy = client;
      for (int i = 0; i < 5; ++i) {
        try {
          api_request_json(copy, "GET", fmt::format("/t{}/{}", t, i));
          ++ok;
        } catch (const Error&) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(Http, ReasonPhrasesAndStatusTexts) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(201), "201 Created");
  EXPECT_EQ(http::status_text(204), "204 No Content");
  // A code without a known phrase still gives a text, with a placeholder after the number.
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
}

TEST(Http, LoopbackHostsAndErrorUrls) {
  // The whole 127.x.x.x range counts, names are compared without regard to case, and an IPv6
  // address may have its brackets.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1", "[::1]"}) {
    EXPECT_TRUE(http::is_loopback_host(host)) << host;
  }
  // A name that merely begins with "localhost" does not count, nor does an incomplete address such
  // as "127.0.0" or an empty host.
  for (const char* host : {"128.0.0.1", "localhost.example", "10.0.0.1", "::2", "", "127.0.0"}) {
    EXPECT_FALSE(http::is_loopback_host(host)) << host;
  }
  EXPECT_EQ(http::url_for_error("https://cdn.example/a/b?X-Sig=1&e=2#f"),
            "https://cdn.example/a/b");
  // The cut is at whichever of "?" and "#" comes first; here that is the "#", with the "?" inside
  // the fragment.
  EXPECT_EQ(http::url_for_error("https://cdn.example/a#f?x"), "https://cdn.example/a");
  // A tab and bytes from 0x80 up are allowed, while line feed, NUL and 0x7f are refused.
  EXPECT_TRUE(http::valid_header_value("Bearer abc\tdef \x80"));
  EXPECT_FALSE(http::valid_header_value("a\nb"));
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a".
  EXPECT_FALSE(http::valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(http::valid_header_value("a\x7f"));
}

}  // namespace
}  // namespace kvr
