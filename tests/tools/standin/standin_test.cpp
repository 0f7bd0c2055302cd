// The stand-in's endpoints over real HTTP on 127.0.0.1: what the launcher's client reads from
// them, and what they refuse.
#include "tools/standin/standin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/base/catalogue.hpp"
#include "core/base/error.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr::standin {
namespace {

using testing::ContentFolder;
using testing::Json;

// RFC 7636, appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 challenge of kVerifier: its SHA-256 hash in base64url without padding. The two belong
// together, because a code asked for with this challenge is redeemed with that verifier, so
// changing one means recomputing the other.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Nothing has to listen on this port: the tests read the Location header and do not follow it. The
// same address goes into the token exchange, which refuses a code presented with a different one.
constexpr const char* kRedirect = "http://127.0.0.1:45678/callback";

// Percent-encodes each key and value and joins the pairs with '&' in the order given, so {"state",
// "a b+c"} becomes state=a%20b%2Bc. The result serves both as a query string and as a form body,
// and an empty list gives "".
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return out;
}

// The query parameters of a redirect target.
httplib::Params query_of(const std::string& location) {
  // The values come back decoded. A location without '?' gives an empty map, so a caller that
  // dereferences find() relies on the parameter being there.
  httplib::Params params;
  auto q = location.find('?');
  if (q != std::string::npos) httplib::detail::parse_query_text(location.substr(q + 1), params);
  return params;
}

// One request on a plain socket, the reply as sent: the client library decodes percent escapes
// in header values, which would hide how the Location header is encoded.
std::string raw_request(int port, const std::string& request) {
  // The request goes out as given and the reply is collected until the server closes the
  // connection. A request therefore has to carry "Connection: close", on the last one if it holds
  // several, or the read lasts until the server drops the idle connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  std::string reply;
  char buf[4096];
  // recv gives 0 when the other side has closed and a negative value on an error; both end the
  // loop with what has arrived so far.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  ::close(fd);
  return reply;
}

// The first reply to `request`, read up to the end of its body (as its Content-Length says), so
// a connection the server keeps open does not hold the test; "" when none came within 10 s.
std::string first_reply(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Seconds and microseconds. The limit holds for each recv call, so a reply that keeps arriving
  // in pieces may take longer than this in total.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The server may refuse a request and close before it has taken all of it. Without MSG_NOSIGNAL,
  // a send on such a connection could raise SIGPIPE and end the whole test program instead of
  // failing one check.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, size_t(n));
    // The whole reply is searched again after each read, because the blank line that ends the
    // headers can be split between two reads.
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // Keeps the line end of the last header, so each header line in head is closed by its own
    // CRLF.
    const std::string head = reply.substr(0, end + 2);
    size_t at = head.find("\r\nContent-Length: ");
    // 18 is the length of "\r\nContent-Length: ", so stoul starts at the first digit and stops at
    // the CR. A reply without the header counts as having no body and is returned once its headers
    // are in.
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
    // The 4 is the blank line itself: with end at 100 and a length of 5, the reply is complete at
    // 109 bytes.
    if (reply.size() >= end + 4 + length) break;
  }
  ::close(fd);
  return reply;
}

// Finds the first "name: " that follows a line break, so a name cannot match in the middle of
// another header's name. The match is case-sensitive, and a missing header gives "" just as an
// empty one does.
std::string header_of(const std::string& reply, const std::string& name) {
  auto at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Steps over the CRLF before the name and the ": " after it, four characters besides the name.
  at += name.size() + 4;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

// Gives error.code from a reply body, or "" when the body is not JSON or has no error object.
// Tables of cases use that "" as the expected code of a request that succeeds.
std::string error_code(const httplib::Result& r) {
  // The false turns exceptions off: text that is not JSON gives a discarded value, for which
  // is_object() is false.
  Json body = Json::parse(r->body, nullptr, false);
  return body.is_object() && body["error"].is_object() ? body["error"].value("code", "") : "";
}

// Each test gets a content folder of its own and calls start() when its options and its changes to
// the folder are ready. The helpers all talk through `client`, so whichever server that points to
// is the one they sign in to and ask.
class StandinTest : public ::testing::Test {
 protected:
  // Takes the options by value and sets the content folder and the frozen clock itself, whatever
  // the caller put there. A second call in the same test replaces both server and client, and the
  // new server starts with a clock and records of its own.
  void start(Options o = {}) {
    o.content = content.path();
    o.frozen_clock = true;  // expiry checks step the clock by whole seconds
    server = std::make_unique<Standin>(std::move(o));
    server->start();
    // Built after start(), once the server listens, and built anew each time because a client is
    // bound to one host and port.
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(10, 0);
  }

  httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // The launcher's road: sign-in page, choice of account, callback, token exchange.
  std::string sign_in(const std::string& account = "dev") {
    // Goes straight to the form's POST, which is what choosing an account on the page sends. Each
    // call gets a fresh code and exchanges it at once, so each returned token stands for a
    // separate sign-in.
    auto page = client->Post("/launcher/signin",
                             form({{"challenge", kChallenge},
                                   {"redirect_uri", kRedirect},
                                   {"state", "st"},
                                   {"account", account}}),
                             "application/x-www-form-urlencoded");
    EXPECT_EQ(page->status, 302);
    auto params = query_of(page->get_header_value("Location"));
    Json body = {
        {"code", params.find("code")->second}, {"verifier", kVerifier}, {"redirectUri", kRedirect}};
    // The exchange goes out as JSON, unlike the form above, and must repeat the redirect address
    // that the code was issued for.
    auto r = client->Post("/v1/launcher/token", body.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body)["token"].get<std::string>();
  }

  // Expects a 200, so tests of refusals send the request themselves. Asking again also renews: the
  // reply carries a download token counted from the server's present clock.
  Json channel(const std::string& token, const std::string& id = "release") {
    auto r = client->Get(("/v1/launcher/games/demo/channels/" + id + "?platform=linux").c_str(),
                         bearer(token));
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }

  // The path of an absolute URL of this server.
  std::string path_of(const std::string& url) {
    // The client is already bound to the host and port and wants only the path. Cutting off the
    // base URL leaves the leading '/', as in /downloads/demo/1.0/... for a manifest.
    EXPECT_TRUE(url.starts_with(server->base_url())) << url;
    return url.substr(server->base_url().size());
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the
  // folder the server reads from goes last. Keep the folder declared first.
  ContentFolder content;
  std::unique_ptr<Standin> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(StandinTest, CatalogueIsSignedForItsEnvironmentAndCarriesTheAccountsStanding) {
  start();
  // Checks the status and then opens the signed envelope with the production catalogue key. A
  // wrong key or kind makes open_envelope throw, which fails the test before any field is
  // compared.
  auto open = [&](const httplib::Result& r) {
    EXPECT_EQ(r->status, 200);
    return open_envelope<Catalogue>(read_envelope(std::string_view(r->body)), "kvr-catalogue",
                                    content.catalogue_key());
  };
  Catalogue out = open(client->Get("/v1/launcher/catalogue"));
  EXPECT_EQ(out.v, 1u);
  EXPECT_EQ(out.env, "production");
  // The frozen clock starts at the real time and then stands still; the 5 seconds allow for the
  // time between starting the server and this line.
  EXPECT_NEAR(double(out.at), double(std::time(nullptr)), 5);
  // Without a token the catalogue still comes, but it names no account and lets nothing be
  // installed. The signed-in request below gets the same game with its standing filled in.
  EXPECT_FALSE(out.account);
  ASSERT_EQ(out.games.size(), 1u);
  EXPECT_NO_THROW(check_game(out.games[0]));
  EXPECT_FALSE(out.games[0].you.install);

  Catalogue in = open(client->Get("/v1/launcher/catalogue", bearer(sign_in())));
  EXPECT_EQ(in.account, "dev@kaverine.example");
  const You& you = in.games[0].you;
  EXPECT_TRUE(you.install);
  EXPECT_EQ(you.grade, "owner");
  EXPECT_EQ(you.channels, (std::vector<std::string>{"beta", "release"}));

  // A token the service does not know is refused, so the launcher drops it and asks again.
  auto bad = client->Get("/v1/launcher/catalogue", bearer("not-a-token"));
  EXPECT_EQ(bad->status, 401);
  EXPECT_EQ(error_code(bad), "unauthorized");
}

TEST_F(StandinTest, StagingCatalogueIsSignedWithTheStagingKey) {
  // The content folder holds one key for each environment. The same envelope has to open with the
  // staging key and fail with the production one, so a launcher for one environment cannot take
  // the other's catalogue.
  Options o;
  o.environment = Environment::Staging;
  start(o);
  auto r = client->Get("/v1/launcher/catalogue");
  Envelope e = read_envelope(std::string_view(r->body));
  EXPECT_EQ(open_envelope<Catalogue>(e, "kvr-catalogue", content.staging_key()).env, "staging");
  EXPECT_THROW(open_envelope<Catalogue>(e, "kvr-catalogue", content.catalogue_key()), Error);
}

TEST_F(StandinTest, SignInPageSendsTheBrowserBackToTheLoopbackCallback) {
  start();
  // The state holds a space and a plus sign, the two characters that form encoding and plain
  // percent encoding treat differently, so a mix-up between them changes the value that comes
  // back.
  std::string query =
      "/launcher/signin?" +
      form({{"challenge", kChallenge}, {"redirect_uri", kRedirect}, {"state", "a b+c"}});
  auto page = client->Get(query.c_str());
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("dev@kaverine.example"), std::string::npos);
  EXPECT_NE(page->body.find("other@kaverine.example"), std::string::npos);

  // Sends the same valid form each time with one more pair, which is either an account or the
  // cancel button.
  auto post = [&](std::pair<std::string, std::string> choice) {
    return client->Post(
        "/launcher/signin",
        form({{"challenge", kChallenge}, {"redirect_uri", kRedirect}, {"state", "a b+c"}, choice}),
        "application/x-www-form-urlencoded");
  };
  std::string body = form({{"challenge", kChallenge},
                           {"redirect_uri", kRedirect},
                           {"state", "a b+c"},
                           {"account", "dev"}});
  // Sent by hand so that the Location header can be checked exactly as it was written. Connection:
  // close is what lets raw_request see the end of the reply.
  std::string reply = raw_request(
      server->port(),
      fmt::format("POST /launcher/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n"
                  "\r\n{}",
                  body.size(), body));
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 302 ")) << reply;
  std::string location = header_of(reply, "Location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?code=")) << location;
  // The space must be %20 and not '+', so that a callback reads the same state whether or not its
  // decoder turns '+' into a space. The plus sign itself has to arrive as %2B for the same reason.
  EXPECT_TRUE(location.ends_with("&state=a%20b%2Bc")) << location;
  auto params = query_of(location);
  EXPECT_EQ(params.find("state")->second, "a b+c");
  EXPECT_GE(params.find("code")->second.size(), 32u);

  // Cancelling is no failure of the page: the browser is still sent to the callback, with an error
  // in place of a code, so that a waiting launcher learns of it.
  auto cancelled = post({"cancel", "1"});
  ASSERT_EQ(cancelled->status, 302);
  auto cancel_params = query_of(cancelled->get_header_value("Location"));
  EXPECT_EQ(cancel_params.find("error")->second, "access_denied");
  EXPECT_EQ(cancel_params.count("code"), 0u);

  EXPECT_EQ(post({"account", "nobody"})->status, 400);
}

TEST_F(StandinTest, SignInPageRefusesRequestsThatWouldLeakTheCode) {
  start();
  struct Case {
    const char* what;
    std::string challenge, redirect, state;
  };
  // Each case spoils one field of a request that is otherwise good, so the 400 can be put down to
  // that field. In the userinfo case the text before '@' only looks like the host; the real host
  // is the part after it. The standard alphabet case has 42 + 1 = 43 characters, the right length,
  // so only its '+' is wrong, where base64url has '-'.
  const Case cases[] = {
      {"another host", kChallenge, "http://evil.example/callback", "s"},
      {"another path", kChallenge, "http://127.0.0.1:45678/steal", "s"},
      {"https", kChallenge, "https://127.0.0.1:45678/callback", "s"},
      {"a userinfo trick", kChallenge, "http://127.0.0.1:1@evil.example/callback", "s"},
      {"a short challenge", "abc", kRedirect, "s"},
      {"a challenge in the standard alphabet", std::string(42, 'A') + "+", kRedirect, "s"},
      {"no state", kChallenge, kRedirect, ""},
  };
  for (const auto& c : cases) {
    std::string q =
        form({{"challenge", c.challenge}, {"redirect_uri", c.redirect}, {"state", c.state}});
    // The page and the form are checked separately, since a form can be posted without the page
    // ever having been fetched.
    auto get = client->Get(("/launcher/signin?" + q).c_str());
    EXPECT_EQ(get->status, 400) << c.what;
    auto post =
        client->Post("/launcher/signin", q + "&account=dev", "application/x-www-form-urlencoded");
    EXPECT_EQ(post->status, 400) << c.what;
    // The refusal must be an error page and not a redirect: with no Location header, nothing is
    // sent to the address that was refused.
    EXPECT_FALSE(post->has_header("Location")) << c.what;
  }
}

TEST_F(StandinTest, SignInAsSkipsTheAccountChoice) {
  Options o;
  o.sign_in_as = "other";
  start(o);
  std::string q = form({{"challenge", kChallenge}, {"redirect_uri", kRedirect}, {"state", "xyz"}});
  // With sign_in_as set, the GET itself answers with the redirect and the code; no form is posted
  // in this test.
  auto r = client->Get(("/launcher/signin?" + q).c_str());
  ASSERT_EQ(r->status, 302);
  auto params = query_of(r->get_header_value("Location"));
  EXPECT_EQ(params.find("state")->second, "xyz");
  Json body = {
      {"code", params.find("code")->second}, {"verifier", kVerifier}, {"redirectUri", kRedirect}};
  auto token = client->Post("/v1/launcher/token", body.dump(), "application/json");
  ASSERT_EQ(token->status, 200);
  // The status reply names the account behind the token, which shows that the code was issued for
  // the configured account and not for another.
  auto status = client->Get("/v1/launcher/games/demo/status",
                            bearer(Json::parse(token->body)["token"].get<std::string>()));
  EXPECT_EQ(Json::parse(status->body)["account"]["id"], "other");

  // start() filled in its own copy of the options, so this one still has no content folder. It is
  // set here so that the unknown account name is what makes the constructor throw.
  o.sign_in_as = "nobody";
  o.content = content.path();
  EXPECT_THROW(Standin{o}, Error);
}

TEST_F(StandinTest, TokenExchangeChecksVerifierRedirectAndCodeOnce) {
  start();
  // Each case needs a code of its own, because an exchange that is refused spends the code it
  // named.
  auto new_code = [&] {
    auto r = client->Post("/launcher/signin",
                          form({{"challenge", kChallenge},
                                {"redirect_uri", kRedirect},
                                {"state", "s"},
                                {"account", "dev"}}),
                          "application/x-www-form-urlencoded");
    return query_of(r->get_header_value("Location")).find("code")->second;
  };
  auto exchange = [&](const Json& body) {
    return client->Post("/v1/launcher/token", body.dump(), "application/json");
  };
  // 64 characters from the permitted alphabet, so its form is valid and the refusal has to come
  // from its hash not matching the challenge.
  std::string other_verifier(64, 'a');
  struct Case {
    const char* what;
    std::function<Json(const std::string& code)> body;
    int status;
    const char* code;
    // False where the request names a code other than the issued one. The issued code is then
    // still unused, and the check that it is spent would not hold.
    bool uses_code = true;
  };
  const Case cases[] = {
      {"another verifier",
       [&](const std::string& c) {
         return Json{{"code", c}, {"verifier", other_verifier}, {"redirectUri", kRedirect}};
       },
       400, "invalid_grant"},
      {"the challenge as verifier",
       [&](const std::string& c) {
         // This would be right under the plain method, where challenge and verifier are the same
         // text; only S256 is accepted.
         return Json{{"code", c}, {"verifier", kChallenge}, {"redirectUri", kRedirect}};
       },
       400, "invalid_grant"},
      {"another redirect address",
       [&](const std::string& c) {
         // A loopback callback of valid form, but not the address the code was issued for.
         return Json{
             {"code", c}, {"verifier", kVerifier}, {"redirectUri", "http://127.0.0.1:1/callback"}};
       },
       400, "invalid_grant"},
      {"an unknown code",
       [&](const std::string&) {
         return Json{{"code", "nope"}, {"verifier", kVerifier}, {"redirectUri", kRedirect}};
       },
       400, "invalid_grant", false},
      {"no verifier",
       [&](const std::string& c) {
         // A missing field is a malformed request, answered with invalid_request. The check for a
         // spent code below is made for invalid_grant cases only, so it passes this one by.
         return Json{{"code", c}, {"redirectUri", kRedirect}};
       },
       400, "invalid_request"},
  };
  for (const auto& c : cases) {
    std::string code = new_code();
    auto r = exchange(c.body(code));
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(error_code(r), c.code) << c.what;
    if (c.uses_code && std::string(c.code) == "invalid_grant") {
      // A refused exchange uses the code up: a guesser gets one try per code.
      auto again = exchange({{"code", code}, {"verifier", kVerifier}, {"redirectUri", kRedirect}});
      EXPECT_EQ(again->status, 400) << c.what;
    }
  }

  // The same correct body is sent twice: the first exchange succeeds, so the second can only fail
  // because the code was used.
  std::string code = new_code();
  Json right = {{"code", code}, {"verifier", kVerifier}, {"redirectUri", kRedirect}};
  EXPECT_EQ(exchange(right)->status, 200);
  EXPECT_EQ(exchange(right)->status, 400);  // used

  std::string late = new_code();
  // The clock moves only through this call, so the code is exactly 301 seconds old when it is
  // tried. Verifier and address are right, which leaves age as the only reason to refuse it.
  server->advance_clock(301);
  EXPECT_EQ(exchange({{"code", late}, {"verifier", kVerifier}, {"redirectUri", kRedirect}})->status,
            400);
}

TEST_F(StandinTest, ChannelNamesABuildWhoseManifestAndPartsCheckOut) {
  start();
  std::string token = sign_in();
  // Each tuple pairs a channel with the build it should name and with the fixture method that
  // returns that build's manifest. The method is kept as a member pointer and called on `content`
  // in the loop.
  for (auto [id, build, manifest_of] : {std::tuple{"release", "1.0", &ContentFolder::old_manifest},
                                        std::tuple{"beta", "1.1", &ContentFolder::new_manifest}}) {
    const Manifest& expected = (content.*manifest_of)();
    Json ch = channel(token, id);
    EXPECT_EQ(ch["channel"], id);
    EXPECT_EQ(ch["build"], build);
    uint64_t total = 0;
    // totalBytes has to be the sum of the sizes the manifest lists, not the size of the compressed
    // parts on disk.
    for (const auto& f : expected.files) total += f.size;
    EXPECT_EQ(ch["totalBytes"], total);
    EXPECT_GT(ch["dlTokenExpires"].get<int64_t>(), server->now());
    std::string dl = ch["dlToken"];

    std::string url = ch["manifest"];
    auto m = client->Get(path_of(url).c_str(), bearer(dl));
    ASSERT_EQ(m->status, 200);
    // The hash covers the body as it was sent, envelope and signature included, so it can be
    // checked before anything in the body is parsed.
    EXPECT_EQ(sha256_hex(m->body), ch["manifestSha256"]);
    Manifest opened = open_signed_manifest(read_envelope(std::string_view(m->body)), "demo",
                                           content.release_key());
    EXPECT_EQ(opened, expected);

    // Cuts the manifest's address down to the folder of the build, such as /downloads/demo/1.0,
    // under which the parts lie as well.
    std::string base = path_of(url.substr(0, url.find("/manifests/")));
    for (const auto& f : opened.files) {
      for (const auto& c : f.chunks) {
        // Parts are filed under the first two characters of their hash: a hash starting ab12 lies
        // at chunks/ab/ab12….zst.
        std::string key = "chunks/" + c.hash.substr(0, 2) + "/" + c.hash + ".zst";
        auto part = client->Get((base + "/" + key).c_str(), bearer(dl));
        ASSERT_EQ(part->status, 200) << key;
        std::string plain(c.size, '\0');
        // The buffer has exactly the size the manifest gives. If a part unpacks to more, or is
        // damaged, ZSTD_decompress returns an error code, which is a very large number, so the one
        // comparison below catches failures as well as wrong sizes.
        size_t n =
            ZSTD_decompress(plain.data(), plain.size(), part->body.data(), part->body.size());
        ASSERT_EQ(n, c.size);
        // The hash that names a part is that of its unpacked bytes, so it is checked after
        // decompression.
        EXPECT_EQ(sha256_hex(plain), c.hash);
      }
    }
  }
  Json release = channel(token, "release");
  EXPECT_EQ(release["notes"], "First.");
  EXPECT_TRUE(release["minLauncher"].is_null());
  EXPECT_EQ(channel(token, "beta")["minLauncher"], "0.1.0");
}

TEST_F(StandinTest, AChannelNamesTheManifestAtThePublicAddressOnceOneIsSet) {
  start();
  std::string token = sign_in();
  // Taken before the public address is set, because path_of expects a URL that begins with the
  // server's own base URL.
  const std::string own = channel(token)["manifest"];
  EXPECT_TRUE(own.starts_with(server->base_url() + "/downloads/")) << own;
  server->set_public_base_url("http://127.0.0.1:1");
  // Only the front of the address changes and the path stays the same. Nothing is fetched from the
  // new address here, so nothing needs to serve it.
  EXPECT_EQ(channel(token)["manifest"], "http://127.0.0.1:1" + path_of(own));
}

TEST_F(StandinTest, JsonGoesCompressedToAClientThatAsksAndPartsAsTheyLie) {
  start();
  std::string token = sign_in();
  Json ch = channel(token);
  std::string dl = ch["dlToken"];
  const std::string manifest = path_of(ch["manifest"]);
  const std::string hash = content.old_manifest().files.at(0).chunks.at(0).hash;
  const std::string part =
      fmt::format("{}/chunks/{}/{}.zst", manifest.substr(0, manifest.find("/manifests/")),
                  hash.substr(0, 2), hash);
  struct Target {
    std::string path;
    httplib::Headers headers;
    bool json;
  };
  // Three JSON replies, one of them an error, and one part. The part is a .zst file already and
  // must come unchanged whatever coding the client asks for.
  const Target targets[] = {
      {"/v1/launcher/catalogue", bearer(token), true},
      {manifest, bearer(dl), true},
      {"/v1/launcher/games/none/channels/release", bearer(token), true},  // an error body
      {part, bearer(dl), false},
  };
  const struct {
    const char* accept;
    // Pairs what the client accepts with the coding expected for JSON. With several on offer gzip
    // is chosen, though deflate is named before it; the blank pair sends no Accept-Encoding header
    // at all.
    const char* coding;
  } asks[] = {{"gzip", "gzip"}, {"br", "br"}, {"deflate, gzip, br, zstd", "gzip"}, {"", ""}};
  for (const Target& t : targets) {
    // The reply without any coding is the standard that the status and body of each variant are
    // compared with.
    auto plain = client->Get(t.path.c_str(), t.headers);
    ASSERT_TRUE(plain) << t.path;
    ASSERT_EQ(plain->get_header_value("Content-Encoding"), "") << t.path;
    for (const auto& ask : asks) {
      SCOPED_TRACE(fmt::format("{} asking for \"{}\"", t.path, ask.accept));
      httplib::Headers headers = t.headers;
      if (*ask.accept) headers.emplace("Accept-Encoding", ask.accept);
      httplib::Client raw("127.0.0.1", server->port());
      // Leaves the body as it came over the wire. If the client decoded it, the check below that a
      // compressed body differs from the plain one would fail.
      raw.set_decompress(false);
      auto sent = raw.Get(t.path.c_str(), headers);
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->status, plain->status);
      const std::string coding = t.json ? ask.coding : "";
      EXPECT_EQ(sent->get_header_value("Content-Encoding"), coding);
      if (coding.empty()) {
        EXPECT_EQ(sent->body, plain->body);
        continue;
      }
      EXPECT_NE(sent->body, plain->body);
      auto decoded = client->Get(t.path.c_str(), headers);  // this client decodes what it gets
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->body, plain->body);
    }
  }
}

TEST_F(StandinTest, ChannelRefusals) {
  // The changes go into the description and are saved before start(), so the server comes up with
  // them. With grants cut down to release, even the dev account is refused beta, which it may use
  // in the other tests.
  content.description()["games"][0]["grants"] = {"release"};
  content.description()["accounts"].push_back(
      {{"id", "guest"}, {"email", "guest@kaverine.example"}, {"channels", Json::array()}});
  content.save();
  start();
  std::string token = sign_in();
  std::string unverified = sign_in("other"), guest = sign_in("guest");
  struct Case {
    std::string path;
    std::optional<std::string> token;
    int status;
    std::string code;
  };
  // The order of the checks shows in the codes: nightly has no build and answers 404, while beta
  // has one that is not granted and answers 403. The last row is the control: the same path as the
  // refusals for a missing or forged token, the guest and the unverified account, and here it
  // succeeds.
  const Case cases[] = {
      {"/v1/launcher/games/demo/channels/release?platform=linux", std::nullopt, 401,
       "unauthorized"},
      {"/v1/launcher/games/demo/channels/release?platform=linux", "forged.token", 401,
       "unauthorized"},
      {"/v1/launcher/games/nope/channels/release?platform=linux", token, 404, "not_found"},
      {"/v1/launcher/games/demo/channels/nightly?platform=linux", token, 404, "no_build"},
      {"/v1/launcher/games/demo/channels/release?platform=macos", token, 404, "no_build"},
      {"/v1/launcher/games/demo/channels/beta?platform=linux", token, 403, "no_channel"},
      {"/v1/launcher/games/demo/channels/release?platform=linux", guest, 403, "no_channel"},
      {"/v1/launcher/games/demo/channels/release?platform=linux", unverified, 403, "unverified"},
      {"/v1/launcher/games/demo/channels/release?platform=linux", token, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = c.token ? client->Get(c.path.c_str(), bearer(*c.token)) : client->Get(c.path.c_str());
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(error_code(r), c.code) << c.path << " " << r->body;
  }
  // The unverified account still sees its own standing.
  auto status = client->Get("/v1/launcher/games/demo/status", bearer(unverified));
  ASSERT_EQ(status->status, 200);
  EXPECT_EQ(Json::parse(status->body)["account"]["verified"], false);
}

TEST_F(StandinTest, InternalFailureIsAServerErrorThatKeepsItsCauseToItself) {
  start();
  std::string token = sign_in();
  // Removed after the sign-in and with the server running, so the failure happens inside a request
  // that is valid in itself.
  fs::remove(game_folder(content.path(), "demo") / manifest_path("1.0"));
  auto r = client->Get("/v1/launcher/games/demo/channels/release?platform=linux", bearer(token));
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(error_code(r), "server");
  // Neither the folder's path nor the name of the missing file's folder may appear in the reply; a
  // client learns only that the server failed.
  EXPECT_EQ(r->body.find(content.path().string()), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("manifests"), std::string::npos) << r->body;
  // A fault switch standing in for a broken service answers the same code.
  server->set_faults({{.path = "/v1/launcher/catalogue", .status = 503}});
  EXPECT_EQ(error_code(client->Get("/v1/launcher/catalogue")), "server");
}

TEST_F(StandinTest, TokensOfOneEnvironmentAreRefusedByTheOther) {
  start();
  std::string production = sign_in();
  std::string production_dl = channel(production)["dlToken"];
  std::string manifest = path_of(channel(production)["manifest"]);

  Options o;
  o.content = content.path();
  o.environment = Environment::Staging;
  // Built directly and not through start(), so that the production server keeps running beside it.
  // Both read the same content folder, which leaves the environment as the difference between
  // them.
  Standin staging(o);
  staging.start();
  httplib::Client staging_client("127.0.0.1", staging.port());
  const char* channel_path = "/v1/launcher/games/demo/channels/release?platform=linux";
  EXPECT_EQ(staging_client.Get("/v1/launcher/catalogue", bearer(production))->status, 401);
  EXPECT_EQ(staging_client.Get(channel_path, bearer(production))->status, 401);
  // The two kinds of token are refused differently: 401 for a sign-in token that does not hold
  // here, 403 for a download token.
  EXPECT_EQ(staging_client.Get(manifest.c_str(), bearer(production_dl))->status, 403);

  // And the other way round: a staging sign-in works there and nowhere else.
  client = std::make_unique<httplib::Client>("127.0.0.1", staging.port());  // sign_in's browser
  // sign_in() talks through the member `client`, which now points at staging. `server` is still
  // the production one, so path_of() would not fit staging's URLs here.
  std::string staging_token = sign_in();
  EXPECT_EQ(staging_client.Get(channel_path, bearer(staging_token))->status, 200);
  httplib::Client production_client("127.0.0.1", server->port());
  EXPECT_EQ(production_client.Get(channel_path, bearer(staging_token))->status, 401);
}

TEST_F(StandinTest, SignInTokensExpireOnlyWhenSwitchedOn) {
  // 0 means that sign-in tokens do not expire. With 60, a token still works at 59 seconds and is
  // refused at 60, so the limit itself is already too late.
  for (int64_t seconds : {int64_t(0), int64_t(60)}) {
    Options o;
    o.sign_in_token_seconds = seconds;
    start(o);
    std::string token = sign_in();
    const char* path = "/v1/launcher/games/demo/status";
    server->advance_clock(59);
    EXPECT_EQ(client->Get(path, bearer(token))->status, 200) << seconds;
    server->advance_clock(1);
    auto r = client->Get(path, bearer(token));
    EXPECT_EQ(r->status, seconds == 0 ? 200 : 401) << seconds;
    // The steps add up: this comes on top of the 60 seconds already passed. Ten years later the
    // token without a limit still has to work.
    server->advance_clock(10 * 365 * 86400);
    EXPECT_EQ(client->Get(path, bearer(token))->status, seconds == 0 ? 200 : 401) << seconds;
  }
}

TEST_F(StandinTest, ArenaBoardNeedsABoardTokenOfItsGame) {
  // A reference into the fixture's description, so the lines below change it in place; save() then
  // writes it out before the server starts.
  Json& board = content.description()["leaderboards"]["demo"];
  board["needsToken"] = true;
  board["season"] = {{"name", "S1"}, {"endsAt", 1769904000000}};
  board["looks"] = {{"gold", {{"name", "Gold"}, {"shape", "crown"}}}};
  content.save();
  start();
  std::string token = sign_in();
  const char* path = "/v1/pvp/demo/leaderboard?mode=ranked";
  // Without a valid board token the board answers 404, just as a board that does not exist does,
  // and not 401. The endpoint that issues the tokens does answer 401 when there is no sign-in.
  EXPECT_EQ(client->Get(path)->status, 404);
  EXPECT_EQ(client->Get(path, bearer(token))->status, 404);  // a sign-in token is no board token
  EXPECT_EQ(client->Post("/v1/pvp/demo/token", "{}", "application/json")->status, 401);
  EXPECT_EQ(client->Post("/v1/pvp/nope/token", bearer(token), "{}", "application/json")->status,
            404);

  // A board token is obtained with a sign-in token. From here on the two are kept apart: this one
  // opens the board and the other does not.
  auto issued = client->Post("/v1/pvp/demo/token", bearer(token), "{}", "application/json");
  ASSERT_EQ(issued->status, 200);
  std::string board_token = Json::parse(issued->body)["token"];
  ASSERT_FALSE(board_token.empty());
  auto r = client->Get(path, bearer(board_token));
  ASSERT_EQ(r->status, 200);
  Json reply = Json::parse(r->body);
  EXPECT_EQ(reply["season"]["name"], "S1");
  EXPECT_EQ(reply["entries"][0]["name"], "Ash");
  EXPECT_EQ(reply["looks"]["gold"]["shape"], "crown");
  // A valid token does not make up for a mode that has no board.
  EXPECT_EQ(client->Get("/v1/pvp/demo/leaderboard?mode=open", bearer(board_token))->status, 404);
  // The board token opens nothing else, and it runs out.
  EXPECT_EQ(client->Get("/v1/launcher/games/demo/status", bearer(board_token))->status, 401);
  // The token was issued at the clock's present time, so it is refused once 3600 seconds have
  // passed.
  server->advance_clock(3600);
  EXPECT_EQ(client->Get(path, bearer(board_token))->status, 404);
}

// Dates given relative to the stand-in's clock are made as it answers, from its clock: the
// sample's news stays recent and its season runs, whenever the content was made.
TEST_F(StandinTest, RelativeDatesAreCountedFromTheClockAsItAnswers) {
  // The absolute date is removed before the relative one is added, so the post's date can only
  // come from publishedDaysAgo.
  content.description()["posts"][1].erase("publish_at");
  content.description()["posts"][1]["publishedDaysAgo"] = 2;
  content.description()["leaderboards"]["demo"]["season"] = {{"name", "S1"}, {"endsInDays", 30}};
  content.save();
  start();
  constexpr int64_t kDay = 86400;
  // The first pass checks the dates at the start. The second moves the clock 400 days, well past
  // the 30 days of the season, so dates worked out once at start-up would be wrong by then.
  for (int64_t step : {int64_t(0), 400 * kDay}) {
    server->advance_clock(step);
    // The clock stands still between this call and the requests, so the dates can be compared
    // exactly and not within a margin.
    const int64_t now = server->now();
    Json posts = Json::parse(client->Get("/v1/content/posts?kind=news")->body)["posts"];
    ASSERT_EQ(posts.size(), 2u);
    // Dates in replies are in milliseconds while the clock counts seconds. With now at 1000000,
    // two days earlier is 1000000 - 172800 = 827200, sent as 827200000.
    EXPECT_EQ(posts[0]["publish_at"], (now - 2 * kDay) * 1000) << step;
    EXPECT_EQ(posts[1]["publish_at"], 1) << step;  // an absolute date stays as written
    Json board = Json::parse(client->Get("/v1/pvp/demo/leaderboard?mode=ranked")->body);
    // The whole season is compared, so endsInDays must have been replaced by endsAt and may not be
    // sent along with it.
    EXPECT_EQ(board["season"], (Json{{"name", "S1"}, {"endsAt", (now + 30 * kDay) * 1000}}))
        << step;
  }
}

TEST_F(StandinTest, PartsOfABuildElsewhereComeFromTheContentHostWithoutAnyToken) {
  // The second build in the fixture is 1.1, the one on the beta channel; release keeps its parts
  // on the service itself.
  content.description()["games"][0]["builds"][1]["partsElsewhere"] = true;
  content.save();
  start();
  std::string token = sign_in();
  Json beta = channel(token, "beta");
  std::string dl = beta["dlToken"];
  // Only the parts lie elsewhere. The manifest still comes from the service and still needs the
  // download token.
  EXPECT_EQ(client->Get(path_of(beta["manifest"]).c_str(), bearer(dl))->status, 200);

  const ManifestFile& extra = content.new_manifest().files[1];
  ASSERT_EQ(extra.path, "data/extra.pak");
  // Uses the file's own hash as the name of the part, which works because this file consists of a
  // single chunk.
  std::string key = "chunks/" + extra.sha256.substr(0, 2) + "/" + extra.sha256 + ".zst";
  EXPECT_EQ(client->Get(("/downloads/demo/1.1/" + key).c_str())->status, 403);
  // The service checks the download token and answers with a redirect; the client does not follow
  // it, so the address can be examined first.
  auto hop = client->Get(("/downloads/demo/1.1/" + key).c_str(), bearer(dl));
  ASSERT_EQ(hop->status, 302);
  std::string location = hop->get_header_value("Location");
  std::string prefix = server->content_base_url() + "/parts/demo/1.1/" + key + "?t=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  // Keeps the query, since the signature in `t` is what admits the request to the content host.
  std::string target = location.substr(server->content_base_url().size());

  httplib::Client host("127.0.0.1", server->content_port());
  auto part = host.Get(target.c_str());
  ASSERT_EQ(part->status, 200);
  EXPECT_EQ(part->body, kvr::testing::read_bytes(game_folder(content.path(), "demo") / key));
  // A request that brings a token is refused: the signed address is the only credential.
  EXPECT_EQ(host.Get(target.c_str(), bearer(dl))->status, 400);
  // Changes the last character to one that certainly differs: A becomes B, and anything else
  // becomes A.
  std::string forged = target;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(host.Get(forged.c_str())->status, 403);
  // The signature names the part: it opens no other file.
  std::string other = "/parts/demo/1.1/manifests/1.1.json" + target.substr(target.find('?'));
  EXPECT_EQ(host.Get(other.c_str())->status, 403);
  // The signed address has a limit of its own; the same request that succeeded above is refused
  // 300 seconds later.
  server->advance_clock(300);
  EXPECT_EQ(host.Get(target.c_str())->status, 403);
  // A build served by the service itself has no parts on the content host.
  auto own = client->Get(
      ("/downloads/demo/1.0/chunks/" + content.old_manifest().files[1].sha256.substr(0, 2) + "/" +
       content.old_manifest().files[1].sha256 + ".zst")
          .c_str(),
      bearer(channel(token, "release")["dlToken"]));
  EXPECT_EQ(own->status, 200);
  auto served = server->served();
  for (const auto& s : served) {
    // Only the requests that succeeded count. The one sent with a token above was recorded too,
    // but it was refused with 400.
    if (s.content_host && s.status == 200) {
      EXPECT_FALSE(s.authorization) << s.path;
    }
  }
}

TEST_F(StandinTest, LauncherFeedsAndPackagesComeFromTheContentFolder) {
  start();
  // Asked for before the feed exists and again after it was written, with no restart between,
  // which shows that the file is looked up when the request comes.
  EXPECT_EQ(client->Get("/kvr-launcher/linux/latest.json")->status, 404);
  fs::path feed = launcher_folder(content.path()) / "linux" / "latest.json";
  create_dirs(feed.parent_path());
  write_atomic(feed, R"({"version":"9.9.9"})");
  auto r = client->Get("/kvr-launcher/linux/latest.json");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"version":"9.9.9"})");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // None of these may give a file: two try to climb out to the keys folder, once with plain dots
  // and once with encoded ones, and the last names a folder.
  for (const char* p : {"/kvr-launcher/../keys/token-secret",
                        "/kvr-launcher/%2e%2e/keys/token-secret", "/kvr-launcher/linux"}) {
    EXPECT_NE(client->Get(p)->status, 200) << p;
  }
}

TEST_F(StandinTest, DownloadsNeedAnUnexpiredTokenOfTheirBuild) {
  start();
  std::string token = sign_in();
  Json release = channel(token, "release"), beta = channel(token, "beta");
  std::string manifest = path_of(release["manifest"]);
  std::string beta_manifest = path_of(beta["manifest"]);

  EXPECT_EQ(client->Get(manifest.c_str())->status, 403);
  EXPECT_EQ(client->Get(manifest.c_str(), bearer(token))->status, 403);  // the sign-in token
  // Both tokens belong to the same game and account. This one is genuine but was issued for build
  // 1.1, so it does not open the manifest of 1.0.
  EXPECT_EQ(client->Get(manifest.c_str(), bearer(beta["dlToken"]))->status, 403);
  EXPECT_EQ(client->Get(beta_manifest.c_str(), bearer(beta["dlToken"]))->status, 200);
  std::string forged = release["dlToken"].get<std::string>();
  // Changes a single character near the start to one that certainly differs, leaving the length as
  // it was.
  forged[2] = forged[2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(client->Get(manifest.c_str(), bearer(forged))->status, 403);

  EXPECT_EQ(client->Get(manifest.c_str(), bearer(release["dlToken"]))->status, 200);
  // 299 seconds is the last moment at which the token works; the one second added below makes it
  // 300 and the same request fails.
  server->advance_clock(299);
  EXPECT_EQ(client->Get(manifest.c_str(), bearer(release["dlToken"]))->status, 200);
  server->advance_clock(1);
  auto expired = client->Get(manifest.c_str(), bearer(release["dlToken"]));
  EXPECT_EQ(expired->status, 403);
  // Expiry has a code of its own, so a client can tell that it should ask for the channel again.
  EXPECT_EQ(error_code(expired), "download_expired");
  // Renewal: the same channel request gives a token that works again.
  EXPECT_EQ(client->Get(manifest.c_str(), bearer(channel(token, "release")["dlToken"]))->status,
            200);
}

TEST_F(StandinTest, DownloadsServeOnlyFilesInsideTheGamesFolder) {
  start();
  std::string dl = channel(sign_in(), "release")["dlToken"];
  fs::path build = game_folder(content.path(), "demo");
  // Two links that lie inside the game's folder but lead out of it, one posing as a part and one
  // as a folder. Their paths contain no dots, so checking the text of a path would not be enough
  // to refuse them.
  fs::create_symlink(content.path() / "keys" / "token-secret", build / "chunks" / "link.zst");
  fs::create_directory_symlink(content.path() / "keys", build / "keys");
  std::string secret = kvr::testing::read_bytes(content.path() / "keys" / "token-secret");
  // The dots and slashes come plain, percent-encoded, and with only the slashes encoded, because
  // each form becomes a path at a different stage of decoding. The others are the two links, a
  // hidden name, a folder, and a file that does exist in the game's folder but belongs to another
  // build.
  const char* paths[] = {
      "/downloads/demo/1.0/chunks/../../../../keys/token-secret",
      "/downloads/demo/1.0/chunks/%2e%2e/%2e%2e/%2e%2e/%2e%2e/keys/token-secret",
      "/downloads/demo/1.0/chunks/..%2f..%2f..%2f..%2fkeys%2ftoken-secret",
      "/downloads/demo/1.0/chunks/link.zst",
      "/downloads/demo/1.0/keys/token-secret",
      "/downloads/demo/1.0/.hidden",
      "/downloads/demo/1.0/chunks",
      "/downloads/demo/..%2f..%2fkeys/token-secret",
      "/downloads/demo/1.0/manifests/1.1.json",  // another build's manifest
  };
  for (const char* p : paths) {
    auto r = client->Get(p, bearer(dl));
    ASSERT_TRUE(r) << p;
    EXPECT_NE(r->status, 200) << p;
    // Looks for the first 20 characters of the secret, so a body that holds only its beginning is
    // caught too.
    EXPECT_EQ(r->body.find(secret.substr(0, 20)), std::string::npos) << p;
  }
}

TEST_F(StandinTest, StatusNewsLeaderboardsAndSignOut) {
  start();
  std::string token = sign_in();
  auto status = client->Get("/v1/launcher/games/demo/status", bearer(token));
  ASSERT_EQ(status->status, 200);
  // Compares the whole reply, so a field added to the status has to be added here as well.
  EXPECT_EQ(Json::parse(status->body), (Json{{"account",
                                              {{"id", "dev"},
                                               {"email", "dev@kaverine.example"},
                                               {"displayName", "Dev"},
                                               {"verified", true}}},
                                             {"grade", "owner"},
                                             {"channels", {"beta", "release"}}}));
  EXPECT_EQ(client->Get("/v1/launcher/games/demo/status")->status, 401);
  EXPECT_EQ(client->Get("/v1/launcher/games/nope/status", bearer(token))->status, 404);

  // Returns the slugs in the order of the reply, because the order of the posts is part of what is
  // checked.
  auto slugs = [&](const char* path) {
    auto r = client->Get(path);
    EXPECT_EQ(r->status, 200);
    std::vector<std::string> out;
    Json body = Json::parse(r->body);
    for (const auto& p : body["posts"]) out.push_back(p["slug"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(slugs("/v1/content/posts?kind=news&limit=5"), (V{"second", "first"}));
  // The limit keeps the front of the list: of second and first, second remains.
  EXPECT_EQ(slugs("/v1/content/posts?kind=news&limit=1"), (V{"second"}));
  EXPECT_EQ(slugs("/v1/content/posts?game=demo&kind=devlog&limit=5"), (V{"demo-log"}));
  // An unknown game is no error here: the reply is a 200 with an empty list, unlike the status
  // endpoint, which answers 404.
  EXPECT_EQ(slugs("/v1/content/posts?game=nope&kind=devlog&limit=5"), V{});
  Json first = Json::parse(client->Get("/v1/content/posts?kind=news&limit=5")->body)["posts"][1];
  // A post without a summary carries an explicit null, and the exact comparison also rules out any
  // further field in the list.
  EXPECT_EQ(first, (Json{{"id", "p1"},
                         {"slug", "first"},
                         {"title", "First"},
                         {"summary", nullptr},
                         {"publish_at", 1}}));

  auto pvp = client->Post("/v1/pvp/demo/token", bearer(token), "{}", "application/json");
  ASSERT_EQ(pvp->status, 200);
  EXPECT_TRUE(Json::parse(pvp->body)["token"].is_string());
  EXPECT_EQ(client->Post("/v1/pvp/demo/token", "{}", "application/json")->status, 401);
  // The fixture's board does not ask for a token, so it opens without one; needsToken in the arena
  // test changes that.
  auto board = client->Get("/v1/pvp/demo/leaderboard?mode=ranked");
  ASSERT_EQ(board->status, 200);
  EXPECT_EQ(Json::parse(board->body)["entries"][0]["name"], "Ash");
  EXPECT_EQ(client->Get("/v1/pvp/demo/leaderboard?mode=casual")->status, 404);

  auto out = client->Post("/v1/auth/signout", bearer(token), "{}", "application/json");
  EXPECT_EQ(out->status, 204);
  EXPECT_TRUE(out->body.empty());
  // The token has not run out, so the refusal shows that signing out is remembered by the server
  // and does not just concern the client.
  EXPECT_EQ(client->Get("/v1/launcher/games/demo/status", bearer(token))->status, 401);
  EXPECT_EQ(client->Get("/v1/launcher/catalogue", bearer(token))->status, 401);
  // Another sign-in of the same account is a token of its own and still holds.
  std::string second = sign_in();
  EXPECT_NE(second, token);
  EXPECT_EQ(client->Get("/v1/launcher/games/demo/status", bearer(second))->status, 200);
}

TEST_F(StandinTest, FaultSwitchesSlowFailCutAndTamper) {
  start();
  std::string dl = channel(sign_in(), "release")["dlToken"];
  const ManifestFile& world = content.old_manifest().files[1];
  ASSERT_EQ(world.path, "data/world.pak");
  std::string part =
      "/downloads/demo/1.0/chunks/" + world.sha256.substr(0, 2) + "/" + world.sha256 + ".zst";
  // The undisturbed part, kept to compare the tampered and the cut replies with.
  std::string good = client->Get(part.c_str(), bearer(dl))->body;

  // With times at 1 the switch is spent by the first request that matches, so the second one goes
  // through.
  server->set_faults({{.path = "/v1/content/posts", .status = 503, .times = 1}});
  EXPECT_EQ(client->Get("/v1/content/posts?kind=news")->status, 503);
  EXPECT_EQ(client->Get("/v1/content/posts?kind=news")->status, 200);

  // The path is matched by its beginning: "/downloads/" covers the part's longer path.
  server->set_faults({{.path = "/downloads/", .tamper = true, .times = 1}});
  auto tampered = client->Get(part.c_str(), bearer(dl));
  ASSERT_EQ(tampered->status, 200);
  ASSERT_EQ(tampered->body.size(), good.size());
  size_t differ = 0;
  // Counts the bytes that differ. Tampering changes exactly one and keeps the length, so only a
  // check of the content can notice it, not a check of the size.
  for (size_t i = 0; i < good.size(); ++i) differ += good[i] != tampered->body[i];
  EXPECT_EQ(differ, 1u);
  EXPECT_EQ(client->Get(part.c_str(), bearer(dl))->body, good);

  server->set_faults({{.path = "/downloads/", .cut = 1000}});
  auto cut = client->Get(part.c_str(), bearer(dl));
  // A body that ends early may reach the caller as a failed request or as a shorter body; either
  // one counts as cut.
  EXPECT_TRUE(!cut || cut->body.size() < good.size());

  server->set_faults({{.path = "/v1/content/posts", .delay_ms = 300}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Get("/v1/content/posts?kind=news")->status, 200);
  // Only a lower limit is checked, on a clock that is never set back, so a slow machine cannot
  // make this fail.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // From outside the process: the same switches through the stand-in's own route.
  server->set_faults({});
  auto add = client->Post("/_standin/faults", R"([{"path":"/v1/launcher/catalogue","status":500}])",
                          "application/json");
  EXPECT_EQ(add->status, 204);
  EXPECT_EQ(client->Get("/v1/launcher/catalogue")->status, 500);
  EXPECT_EQ(client->Delete("/_standin/faults")->status, 204);
  EXPECT_EQ(client->Get("/v1/launcher/catalogue")->status, 200);
  // A switch that names no path is refused.
  EXPECT_EQ(client->Post("/_standin/faults", "[{}]", "application/json")->status, 400);
}

TEST_F(StandinTest, RefusalsOfBadRequestsCarryTheErrorBody) {
  start();
  const std::string big(9000, 'a');
  // The body of a token exchange whose code is unknown, padded to exactly the 8 KiB allowed.
  std::string at_limit = R"({"code":"x","verifier":"y","redirectUri":"z"})";
  // Spaces after a JSON value are allowed, so the padded body still parses. The answer
  // invalid_grant, and not too_large, then shows that a body of exactly 8192 bytes was read and
  // reached the endpoint.
  at_limit.resize(8192, ' ');
  // Each header passed in must end with its own CRLF; the one added here is the blank line that
  // closes the headers.
  auto post = [](const std::string& headers, const std::string& body = "") {
    return "POST /v1/launcher/token HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* code;
    bool content_host = false;
  };
  const Case cases[] = {
      {"a request line that is no HTTP", "GARBAGE\r\n\r\n", 400, "invalid_request"},
      {"the same on the content host", "GARBAGE\r\n\r\n", 400, "invalid_request", true},
      {"an unknown method", "FOO / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "invalid_request"},
      {"a method no route takes", "PUT /v1/launcher/token HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       404, "not_found"},
      {"a target over 8 KiB", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "too_long"},
      {"headers over 8 KiB", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 400,
       "invalid_request"},
      {"a Range that does not parse", "GET /v1/content/posts HTTP/1.1\r\nRange: bytes=abc\r\n\r\n",
       416, "invalid_request"},
      {"a POST without a length", post("", "{}"), 411, "length_required"},
      {"a POST in chunks", post("Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 411,
       "length_required"},
      {"two Content-Length headers", post("Content-Length: 2\r\nContent-Length: 40\r\n", "{}"), 400,
       "invalid_request"},
      {"a length and chunks",
       post("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 400,
       "invalid_request"},
      {"a Content-Length that is no number", post("Content-Length: 2x\r\n", "{}"), 400,
       "invalid_request"},
      {"a body over 8 KiB", post("Content-Length: 9000\r\n", big), 413, "too_large"},
      // Answered at once: the 600 MiB it announces are never waited for, nor kept.
      {"a body of 600 MiB announced", post("Content-Length: 629145600\r\n"), 413, "too_large"},
      {"a body of 8 KiB reaches the endpoint", post("Content-Length: 8192\r\n", at_limit), 400,
       "invalid_grant"},
  };
  // These requests are written out by hand because a proper HTTP client would not send most of
  // them.
  for (const Case& c : cases) {
    const std::string reply =
        first_reply(c.content_host ? server->content_port() : server->port(), c.request);
    EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.what << "\n"
                                                                          << reply;
    EXPECT_EQ(header_of(reply, "Content-Type"), "application/json") << c.what;
    // If the reply has no blank line, find gives npos and adding 4 wraps round to 3. The smaller
    // of that and the reply's size is a valid start for substr, so a broken reply is reported
    // below instead of throwing here.
    const Json body = Json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)),
                                  nullptr, false);
    if (!body.is_object() || !body["error"].is_object()) {
      ADD_FAILURE() << c.what << ": no error body\n" << reply;
      continue;
    }
    EXPECT_EQ(body["error"].value("code", ""), c.code) << c.what;
    EXPECT_FALSE(body["error"].value("message", "").empty()) << c.what;
  }
}

TEST_F(StandinTest, RangeIsIgnoredAndTheWholeBodyComesWith200) {
  start();
  Json release = channel(sign_in(), "release");
  const std::string manifest = path_of(release["manifest"]);
  const std::string auth = "Authorization: Bearer " + release["dlToken"].get<std::string>();
  const std::string whole = client->Get(manifest.c_str(), bearer(release["dlToken"]))->body;
  // Makes sure that the first ten bytes asked for below are clearly less than the whole, or the
  // test would prove nothing.
  ASSERT_GT(whole.size(), 20u);
  const std::string posts = client->Get("/v1/content/posts")->body;
  struct Case {
    std::string target;
    std::string range;
    // A reference to one of the strings above, which outlive the table.
    const std::string& body;
  };
  // Covers a closed range, an open one, the last bytes, several at once and one starting far in,
  // on a file and on a generated reply. A Range that does not parse is another matter and is
  // refused with 416.
  const Case cases[] = {
      {manifest, "bytes=0-9", whole},
      {manifest, "bytes=5-", whole},
      {manifest, "bytes=-4", whole},
      {manifest, "bytes=0-1,4-5", whole},
      {manifest, "bytes=100000-200000", whole},
      {"/v1/content/posts", "bytes=0-9", posts},
  };
  for (const Case& c : cases) {
    const std::string reply =
        first_reply(server->port(), "GET " + c.target + " HTTP/1.1\r\n" + auth +
                                        "\r\nRange: " + c.range + "\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << c.target << " " << c.range << "\n" << reply;
    EXPECT_EQ(header_of(reply, "Content-Range"), "") << c.range;
    // The body has to follow the headers directly and in full, which also rules out a reply split
    // into several parts.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.target << " " << c.range;
  }
}

TEST_F(StandinTest, ServedRequestsAreRecordedForTests) {
  start();
  client->Get("/v1/content/posts?kind=news");
  client->Get("/nothing/here");
  auto served = server->served();
  // start() sends no request of its own, so only the two above are on record. The path is kept
  // without its query.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].path, "/v1/content/posts");
  EXPECT_EQ(served[0].status, 200);
  EXPECT_EQ(served[1].status, 404);
  server->clear_served();
  EXPECT_TRUE(server->served().empty());

  // Only the newest are kept, however long it runs.
  Options o;
  // Five requests with room for three: /a and /b drop out, and the rest stay in the order in which
  // they came.
  o.served_kept = 3;
  start(o);
  for (const char* path : {"/a", "/b", "/c", "/d", "/e"}) client->Get(path);
  std::vector<std::string> paths;
  for (const Served& s : server->served()) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/c", "/d", "/e"}));
}

// A fault switch answers only with a status that a reply can carry, and without a body where
// the status has none; anything else is refused wherever the switch comes from.
TEST_F(StandinTest, FaultSwitchesTakeOnlyWhatAReplyCanCarry) {
  start();
  struct Case {
    const char* fault;
    const char* says;
  };
  // Status is tried just outside both ends of its range, at 99 and 600, and with 101, which is a
  // real status but no final reply. The text is a part of the message that must appear wherever
  // the switch is refused.
  const Case bad[] = {
      {R"({"path":"/","status":1})", "status must be from 200 to 599 (or 0 for none), not 1"},
      {R"({"path":"/","status":99})", "not 99"},
      {R"({"path":"/","status":101})", "not 101"},
      {R"({"path":"/","status":600})", "not 600"},
      {R"({"path":"/","status":1000})", "not 1000"},
      {R"({"path":"/","status":-503})", "not -503"},
      {R"({"path":"/","delay_ms":-1})", "delay_ms must not be negative"},
      {R"({"path":"/","cut":-2})", "cut must be -1 (none) or more"},
      {R"({"path":"/","times":-2})", "times must be -1 (every one) or more"},
  };
  const std::string exe = KVR_STANDIN, dir = content.path().string();
  // Lies in the test's own content folder, so tests that run side by side do not write to the same
  // file.
  const fs::path err = content.path() / "serve-stderr.txt";
  for (const Case& c : bad) {
    SCOPED_TRACE(c.fault);
    const Fault fault = json::read<Fault>(c.fault);
    auto r = client->Post("/_standin/faults", std::string("[") + c.fault + "]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
    EXPECT_THROW(server->set_faults({fault}), Error);
    Options o;
    o.content = content.path();
    o.faults = {fault};
    // The constructor already refuses the switch, so start() is not needed.
    EXPECT_THROW(Standin{o}, Error);

    // From the command line: the program says so and exits before it serves.
    std::vector<const char*> argv = {exe.c_str(), "serve", "--content",      dir.c_str(),
                                     "--port",    "0",     "--content-port", "0",
                                     "--fault",   c.fault, nullptr};
    // These actions are carried out in the new process before the program runs. The error file is
    // emptied for each case, so a message left by an earlier one cannot satisfy the check;
    // standard output is thrown away.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with 0 for success. The cast is there because
    // its parameter is declared without const.
    ASSERT_EQ(
        posix_spawn(&pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    pid_t ended = 0;
    // Asks up to 1000 times, 10 ms apart, so for about 10 seconds. WNOHANG makes waitpid return 0
    // at once while the program still runs, where a plain wait would hang the test if the program
    // went on serving.
    for (int i = 0; i < 1000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running, so it took the switch. It is killed and then waited for, so that no process
    // is left behind, and the next case goes on.
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "kvr-standin served with the fault switch " << c.fault;
      continue;
    }
    // The program must end by itself with status 1; being stopped by a signal does not count.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(err).find(c.says), std::string::npos) << read_file(err);
  }
  EXPECT_EQ(client->Get("/v1/content/posts")->status, 200);  // none was taken

  // 204, 205 and 304 come without a body, so the next reply on the connection is read right.
  for (int status : {204, 205, 304}) {
    SCOPED_TRACE(status);
    server->set_faults({{.path = "/v1/content/posts", .status = status, .times = 1}});
    // Leaves the connection open, so that the second request below travels on the same one.
    const std::string request = "GET /v1/content/posts HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string both = raw_request(
        server->port(),
        request + "GET /v1/content/posts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The first blank line ends the first reply. As that reply has no body, the second must begin
    // at the very next byte; a stray body would stand in its place.
    const size_t head = both.find("\r\n\r\n");
    ASSERT_TRUE(both.starts_with(fmt::format("HTTP/1.1 {} ", status))) << both;
    EXPECT_TRUE(both.substr(head + 4).starts_with("HTTP/1.1 200 ")) << both;
  }
  server->set_faults({{.path = "/v1/content/posts", .status = 503, .times = 1}});
  EXPECT_EQ(error_code(client->Get("/v1/content/posts")), "server");
}

// A second stand-in on a port that one already serves must not start: with a shared port it
// would print that it serves while the first one answers every request.
TEST_F(StandinTest, APortAlreadyServedFailsWithAClearErrorAndTheProgramExitsNonZero) {
  start();
  // The front part of the expected message. The same text is looked for in the thrown error and in
  // what the program prints, so changing the wording affects both checks.
  const std::string taken =
      fmt::format("listen on 127.0.0.1:{}: Address already in use", server->port());
  Options o;
  o.content = content.path();
  o.port = server->port();
  // Constructing it on the taken port is fine; the port is only claimed in start(), which has to
  // throw.
  Standin second(o);
  try {
    second.start();
    ADD_FAILURE() << "a second stand-in started on a port already served";
  } catch (const Error& e) {
    EXPECT_TRUE(e.text().starts_with(taken)) << e.text();
  }
  // The failed attempt must not have disturbed the server that was there first.
  EXPECT_EQ(client->Get("/v1/content/posts?kind=news")->status, 200);

  // The program says so on stderr and exits non-zero, so a script that starts it can stop.
  const fs::path err = content.path() / "serve-stderr.txt";
  const std::string exe = KVR_STANDIN, dir = content.path().string();
  const std::string port = std::to_string(server->port());
  // The array holds pointers into exe, dir and port, which therefore have to stay alive until the
  // program is spawned, and it must end with a null pointer. The content port is 0 so that only
  // the main port can clash.
  std::vector<const char*> argv = {exe.c_str(),      "serve",  "--content",
                                   dir.c_str(),      "--port", port.c_str(),
                                   "--content-port", "0",      nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(
      posix_spawn(&pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ),
      0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  pid_t ended = 0;
  // The same wait of about 10 seconds as for the fault switches: 0 means the program is still
  // running.
  for (int i = 0; i < 1000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // FAIL leaves the test at once, so the process has to be killed and waited for before this.
    FAIL() << "kvr-standin kept running on a port already served";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string printed = read_file(err);
  EXPECT_NE(printed.find("kvr-standin: " + taken), std::string::npos) << printed;
}

TEST(Pkce, MatchesTheS256ChallengeOnly) {
  EXPECT_TRUE(pkce_matches(kVerifier, kChallenge));
  // The challenge is compared exactly as base64url without padding, so the same value with '='
  // added does not match.
  EXPECT_FALSE(pkce_matches(kVerifier, std::string(kChallenge) + "="));
  // 44 characters are still an allowed length, so this fails on the hash and not on the form.
  EXPECT_FALSE(pkce_matches(std::string(kVerifier) + "x", kChallenge));
  EXPECT_FALSE(pkce_matches(kChallenge, kChallenge));    // the plain method is not accepted
  EXPECT_FALSE(pkce_matches(std::string(42, 'a'), ""));  // too short for RFC 7636
  // RFC 7636 allows 43 to 128 characters; 42 and 129 are the nearest lengths outside.
  EXPECT_FALSE(pkce_matches(std::string(129, 'a'), ""));
}

}  // namespace
}  // namespace kvr::standin
