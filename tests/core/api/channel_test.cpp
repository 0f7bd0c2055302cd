/*
 * Runs the channel request, the token download and the manifest fetch against a local HTTP server
 * and compares what comes back with expected texts and error types. ChannelTest registers two
 * routes that read its members `reply` and `files` when a request arrives, so a test fills `files`
 * first and then calls the client. ManifestTest builds on that with a signed document and a game
 * holding the matching public key. What was sent is checked afterwards through `server.seen()`,
 * which lists requests in order of arrival. Exceptions are turned into plain strings so that a
 * table row can state its outcome as one text.
 */
#include "core/api/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/core/api/signing.hpp"
#include "tests/core/api/test_server.hpp"

namespace kvr {
namespace {

using namespace std::chrono_literals;

// Holds the seven required fields and neither optional one. The helpers below rely on its shape:
// the closing brace comes last, and the first "123" and "99" are the values of totalBytes and
// dlTokenExpires.
const std::string kChannel =
    R"({"channel":"stable","build":"1.4.0","manifest":"https://cdn.example/b/manifests/m.json",)"
    R"("manifestSha256":"ab","totalBytes":123,"dlToken":"dl-1","dlTokenExpires":99})";

// The reader's message without its " at line L column C".
std::string read_outcome(std::string_view text) {
  try {
    Channel c = json::read<Channel>(text);
    // A missing optional and an explicit null both print as "-", so the table shows that they read
    // alike.
    return fmt::format("ok:{}:{}:{}", c.build, c.notes.value_or("-"), c.min_launcher.value_or("-"));
  } catch (const Error& e) {
    std::string m = e.text();
    // When the text has no position, rfind gives npos and substr keeps the whole message.
    return m.substr(0, m.rfind(" at line "));
  }
}

TEST(Channel, ReaderTable) {
  // Puts the extra text just before the closing brace, so it has to start with a comma to keep the
  // JSON valid.
  auto with = [](std::string_view extra) {
    std::string s = kChannel;
    s.insert(s.size() - 1, extra);
    return s;
  };
  struct Case {
    std::string json;
    std::string outcome;
  };
  // The array rows show that a record can also be read by position, with optionals keeping their
  // places. In the nine-element row, null is the sixth value (notes) and "2.0" the seventh
  // (minLauncher), which gives "ok:b:-:2.0". With eight elements the length is refused instead of
  // the last field being reported missing.
  const std::vector<Case> cases = {
      {kChannel, "ok:1.4.0:-:-"},
      {with(R"(,"notes":null,"minLauncher":null)"), "ok:1.4.0:-:-"},
      {with(R"(,"notes":"# New","minLauncher":"1.3.0","extra":{"any":[1]})"),
       "ok:1.4.0:# New:1.3.0"},
      {R"({"channel":"s","build":"b","manifest":"m","manifestSha256":"h","totalBytes":1,)"
       R"("dlToken":"t"})",
       "missing field `dlTokenExpires`"},
      {with(R"(,"build":"again")"), "duplicate field `build`"},
      {R"(["s","b","m","h",1,null,"2.0","t",5])", "ok:b:-:2.0"},
      {R"(["s","b","m","h",1,null,"2.0","t"])",
       "invalid length 8, expected struct Channel with 9 elements"},
      {"null", "invalid type: null, expected struct Channel"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.json), c.outcome) << c.json;

  // Swaps the first occurrence of `from`, which must be present: replace throws std::out_of_range
  // when find returns npos.
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string s = kChannel;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  EXPECT_EQ(read_outcome(replaced("123", "-1")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_outcome(replaced("123", "1.5")),
            "invalid type: floating point `1.5`, expected u64");
  // This is 2^63, one more than the largest i64, so it is an integer of the right kind but out of
  // range.
  EXPECT_EQ(read_outcome(replaced("99", "9223372036854775808")),
            "invalid value: integer `9223372036854775808`, expected i64");
}

// JSON goes compressed to a client that asks, as a service sends it.
const char* content_type(const std::string& name) {
  return name.ends_with(".json") ? "application/json" : "application/octet-stream";
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Get(R"(/v1/launcher/games/(.+)/channels/(.+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        std::string body = reply;
                        // Has a channel but lacks the next required field, so the reader stops at
                        // `build`. The status stays a success, which makes the body the sole
                        // reason for failure.
                        if (req.matches[1] == "broken") body = R"({"channel":"x"})";
                        res.set_content(body, "application/json");
                      });
    server.server.Get(R"(/files/(.*))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        std::string name = req.matches[1];
                        if (name == "hang") return server.hang();
                        auto it = files.find(name);
                        if (it == files.end()) {
                          res.status = 404;
                          return;
                        }
                        // Set explicitly for listed files, so a test can serve unusual success
                        // codes such as 299 as well as errors.
                        res.status = it->second.first;
                        res.set_content(it->second.second, content_type(name));
                      });
    // Started after both routes are registered. Derived fixtures must run this SetUp before they
    // use the server's address.
    server.start();
  }
  std::string file_url(std::string_view name) const {
    return fmt::format("{}/files/{}", server.base(), name);
  }
  // Builds a new App with its own client on every call. Leaving the token out gives a signed-out
  // client.
  App state(std::optional<std::string> token = std::nullopt, ApiLimits limits = {}) const {
    App s;
    s.api = test::test_client(server.base(), std::move(token), limits);
    return s;
  }

  test::TestServer server;
  std::string reply = kChannel;
  // Maps a name to its status and body. A name that is not listed answers 404, except "hang",
  // which the route handles before the lookup.
  std::map<std::string, std::pair<int, std::string>> files;
};

// Uses the id "vornhale" because the saved settings in the tests are stored under that key. `ids`
// are the channels the game offers, `granted` those listed for the signed-in player.
Game game_with_channels(std::vector<std::string> ids, std::vector<std::string> granted = {}) {
  Game g;
  g.id = "vornhale";
  for (auto& id : ids) g.channels.push_back({id, id, ""});
  g.you.channels = std::move(granted);
  return g;
}

TEST_F(ChannelTest, RequestAsksForLinuxWithTheSignInTokenOnlyWhenHeld) {
  App signed_out = state();
  Channel c = request_channel(signed_out.api, "vornhale", "stable");
  EXPECT_EQ(c.dl_token, "dl-1");
  EXPECT_EQ(c.total_bytes, 123u);
  EXPECT_EQ(c.dl_token_expires, 99);
  request_channel(state("sign-in").api, "vornhale", "beta");
  request_channel(signed_out.api, "a b", "x/y");  // outside texts stay one path segment each

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/launcher/games/vornhale/channels/stable?platform=linux");
  EXPECT_FALSE(seen[0].has_authorization);
  EXPECT_EQ(seen[1].authorization, "Bearer sign-in");
  // A space becomes %20 and a slash %2F. Left as it is, the slash in "x/y" would add a path
  // segment and address something else.
  EXPECT_EQ(seen[2].path, "/v1/launcher/games/a%20b/channels/x%2Fy?platform=linux");

  try {
    request_channel(signed_out.api, "broken", "stable");
    FAIL() << "read";
  } catch (const Error& e) {
    const ApiError* api = e.find<ApiError>();
    ASSERT_NE(api, nullptr);
    // The server did answer, yet a reply that can't be read counts as Network, not as an error the
    // API reported.
    EXPECT_EQ(api->variant, ApiError::Variant::Network);
    EXPECT_TRUE(api->message.starts_with("unexpected reply: missing field `build`"))
        << api->message;
  }
}

TEST_F(ChannelTest, FetchChannelUsesTheSavedChannelWhileTheGameOffersIt) {
  struct Case {
    std::optional<std::string> saved;
    std::vector<std::string> offered;
    std::vector<std::string> granted;
    std::string asked;
  };
  // A saved channel wins while it is offered, even with nothing granted. Once it is gone, the
  // granted "beta" beats "stable", though "stable" is listed first. In the third row "stable" is
  // chosen although "beta" stands before it in the granted list, so the order of grants does not
  // decide. With nothing offered, neither the saved nor the granted name counts and "release" is
  // asked for.
  const std::vector<Case> cases = {
      {"beta", {"stable", "beta"}, {}, "beta"},
      {"gone", {"stable", "beta"}, {"beta"}, "beta"},
      {std::nullopt, {"stable", "beta"}, {"other", "beta", "stable"}, "stable"},
      {std::nullopt, {"stable", "beta"}, {}, "stable"},
      {"beta", {}, {"beta"}, "release"},
  };
  for (const Case& c : cases) {
    App s = state();
    if (c.saved) game_settings_entry(s.settings, "vornhale").channel = c.saved;
    fetch_channel(s, game_with_channels(c.offered, c.granted));
  }
  auto seen = server.seen();
  // One request per case is what lets the index pair a recorded path with its row below.
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].path,
              fmt::format("/v1/launcher/games/vornhale/channels/{}?platform=linux", cases[i].asked))
        << i;
  }
}

// Gives the type's name for an expired download, the message for other Errors and "ok" when
// nothing is thrown. The type is tested first, since callers tell expiry apart by type and not by
// wording.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    if (e.is<DownloadExpired>()) return "DownloadExpired";
    return e.text();
  }
  return "ok";
}

TEST_F(ChannelTest, DownloadStatusTable) {
  files = {{"ok", {200, "bytes"}},  {"created", {201, "x"}}, {"empty", {204, ""}},
           {"partial", {206, "x"}}, {"expired", {403, "x"}}, {"down", {500, "x"}},
           {"odd", {299, "x"}}};
  // Holds a sign-in token on purpose, so the check at the end of the test would notice if it were
  // sent in place of the download token.
  ApiClient client = state("sign-in").api;
  EXPECT_EQ(download_with_token(client, file_url("ok"), "dl-1"), "bytes");
  struct Case {
    std::string name;
    std::string failure;
  };
  // Of the codes tried, 200 alone yields bytes: 201, 204, 206 and 299 fail although they are in
  // the success range. A 403 has its own type, so a caller can tell an expired token from a broken
  // download.
  const std::vector<Case> cases = {
      {"created", "download {} failed: HTTP 201 Created"},
      {"empty", "download {} failed: HTTP 204 No Content"},
      {"partial", "download {} failed: HTTP 206 Partial Content"},
      {"expired", "DownloadExpired"},
      {"missing", "download {} failed: HTTP 404 Not Found"},
      {"down", "download {} failed: HTTP 500 Internal Server Error"},
      {"odd", "download {} failed: HTTP 299 <unknown status code>"},
  };
  for (const Case& c : cases) {
    std::string url = file_url(c.name);
    // The pattern comes from the table and not from a literal, hence fmt::runtime. The
    // "DownloadExpired" row has no placeholder, and fmt ignores the unused argument.
    EXPECT_EQ(failure_of([&] { download_with_token(client, url, "dl-1"); }),
              fmt::format(fmt::runtime(c.failure), url));
  }
  // The download token goes along, never the sign-in token.
  for (const auto& seen : server.seen()) EXPECT_EQ(seen.authorization, "Bearer dl-1");
}

TEST_F(ChannelTest, DownloadErrorsLeaveTheSignedQueryOut) {
  std::string url = file_url("missing") + "?X-Signature=secret&Expires=1";
  std::string failure = failure_of([&] { download_with_token(state().api, url, "dl-1"); });
  EXPECT_EQ(failure, fmt::format("download {} failed: HTTP 404 Not Found", file_url("missing")));
  // The query still has to reach the server in full; it is dropped from the error text alone.
  EXPECT_EQ(server.seen().at(0).path, "/files/missing?X-Signature=secret&Expires=1");
}

TEST_F(ChannelTest, DownloadHasItsOwnTimeLimit) {
  // The limits are connect, request and download in that order. Just the last is short, so a stop
  // within 3 seconds can't come from the 10-second ones.
  App s = state(std::nullopt, {10s, 10s, 300ms});
  auto start = std::chrono::steady_clock::now();
  Error e = [&] {
    try {
      download_with_token(s.api, file_url("hang"), "t");
    } catch (const Error& err) {
      return err;
    }
    return Error("no error");
  }();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(e.is<HttpError>()) << e.text();
  EXPECT_EQ(e.find<HttpError>()->kind, HttpError::Kind::Timeout);
  // The 20 ms below the limit allow for timer rounding.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 3s);
}

// Adds a manifest wrapped in a signed envelope to the file server. The game's format prefix
// "orbit" starts both the manifest's format and the envelope's, and its public key belongs to
// `signer`, so `document` passes until a test changes one of these.
class ManifestTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    game.id = "vornhale";
    game.contract.format_prefix = "orbit";
    game.release_public_key = signer.key64;
    Manifest m;
    m.format = "orbit-manifest";
    m.v = 1;
    m.build = "1.4.0";
    m.commit = "c";
    m.flavour = "linux";
    document = write_envelope(signer.wrap(write_manifest(m), "orbit-signed-manifest"));
  }
  // Serves the bytes under `name`, fetches them and returns the outcome as text. Reusing a name
  // would replace the earlier entry.
  std::string fetch(std::string_view name, std::string bytes, std::optional<std::string> expected) {
    files[std::string(name)] = {200, bytes};
    return failure_of([&] { fetch_manifest(state(), game, file_url(name), "dl-1", expected); });
  }

  test::Signer signer;
  Game game;
  std::string document;
};

TEST_F(ManifestTest, HashOfTheServedBytesIsCheckedBeforeAnyReading) {
  std::string hash = sha256_hex(document);
  Manifest m = fetch_manifest(
      state(), game,
      [&] {
        // Runs while the arguments are evaluated, so the file is in place before the fetch begins.
        files["m"] = {200, document};
        return file_url("m");
      }(),
      "dl-1", hash);
  EXPECT_EQ(m.build, "1.4.0");

  std::string upper = hash;
  // The cast matters because toupper is undefined for a negative char. The digits are the same
  // hash, but the comparison is exact and expects lower case.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = document;
  // Flips one bit in the middle, keeping the length, so a size comparison alone would not notice.
  changed[changed.size() / 2] ^= 1;
  const std::string mismatch = "the build manifest did not match what the server announced";
  EXPECT_EQ(fetch("changed", changed, hash), mismatch);
  EXPECT_EQ(fetch("upper", document, upper), mismatch);
  // Getting the mismatch text here, and not a JSON error, is what proves that the hash is compared
  // first.
  EXPECT_EQ(fetch("not-json", "not json at all", hash), mismatch);
  EXPECT_EQ(fetch("unchecked", document, std::nullopt), "ok");
  // Both of the next documents match their hash and so get as far as the reader, which accepts a
  // final line feed but refuses any other trailing text such as "x".
  EXPECT_EQ(fetch("line-feed", document + "\n", sha256_hex(document + "\n")), "ok");
  std::string trailing = fetch("trailing", document + "x", sha256_hex(document + "x"));
  EXPECT_TRUE(trailing.starts_with("trailing characters")) << trailing;
}

TEST_F(ManifestTest, OnlyTheManifestAsksForACompressedReply) {
  files["m.json"] = {200, document};
  files["part.json"] = {200, document};
  // The expected hash is that of the plain document, so it has to be compared after a compressed
  // reply is decoded.
  Manifest m = fetch_manifest(state(), game, file_url("m.json"), "dl-1", sha256_hex(document));
  EXPECT_EQ(m.build, "1.4.0");
  // A part's bytes are asked for as they lie, even from a server that would compress them.
  EXPECT_EQ(download_with_token(state().api, file_url("part.json"), "dl-1"), document);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].accept_encoding.find("gzip"), std::string::npos) << seen[0].accept_encoding;
  EXPECT_EQ(seen[1].accept_encoding, "");
}

TEST_F(ManifestTest, RefusalsPassThrough) {
  files["expired"] = {403, ""};
  EXPECT_EQ(
      failure_of([&] { fetch_manifest(state(), game, file_url("expired"), "dl-1", std::nullopt); }),
      "DownloadExpired");
  EXPECT_EQ(server.seen().size(), 1u);  // no channel request to renew anything

  test::Signer other;
  game.release_public_key = other.key64;
  // The hash matches the served bytes, so the refusal comes from the signature check against the
  // other key.
  EXPECT_EQ(fetch("other-key", document, sha256_hex(document)), "signature does not match");
}

}  // namespace
}  // namespace kvr
