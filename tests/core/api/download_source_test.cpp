/*
 * Runs a download source against a local HTTP server and checks what reaches the wire: the paths
 * asked for, the bearer token sent, the time between requests and the error text when a fetch
 * gives up. A test sets the fixture's knobs first (script, cut_after, refuse_renewal, hold_403s),
 * then fetches, then compares the logs that the two routes filled. Server threads write those logs
 * under the mutex but the test thread reads them without it, so the reads belong after the fetches
 * have returned. The waits are measured in real time.
 */
#include "core/api/download_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include "core/base/crypto.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/install/zstd_helpers.hpp"

namespace kvr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The unit of the source's waits: after failed attempt n the tests expect 60 ms doubled n-1 times,
// so 60, 120 and 240 ms.
constexpr auto kBackoff = 60ms;

// A build's parts below /b/1 and the channel route that renews the download token. Part answers
// follow a script of statuses (200 when it runs out); each renewal hands out "dl-{n}".
class DownloadSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Get(R"(/b/1/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 200;
      {
        // A unique_lock, because the condition variable's wait has to release it: otherwise the
        // second 403 could not get in to raise held.
        std::unique_lock lock(mutex);
        parts.push_back({req.target, req.get_header_value("Authorization"), Clock::now()});
        part_encodings.insert(req.get_header_value("Accept-Encoding"));
        if (!script.empty()) {
          status = script.front();
          script.pop_front();
        }
        if (hold_403s > 0 && status == 403) {
          // Both downloads must reach the server before either renews.
          ++held;
          cv.notify_all();
          // The 2 s limit lets the handler answer even if the second request does not come, so a
          // test fails on its counts instead of hanging.
          cv.wait_for(lock, 2s, [&] { return held >= hold_403s; });
        }
      }
      res.status = status;
      if (status == 200 && cut_after > 0) {
        // Announces the whole body, sends its start and hangs up.
        const size_t sent = std::exchange(cut_after, 0);
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, sent](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), sent);
                                   return false;
                                 });
        return;
      }
      res.set_content(status == 200 ? body : "no", "application/octet-stream");
    });
    server.server.Get(
        R"(/v1/launcher/games/(.+)/channels/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex);
          // Logged before the refusal check, so refused renewals count too. The size after this
          // push numbers the token: the first renewal hands out dl-1, distinct from the dl-0 the
          // source starts with.
          renewals.push_back({req.target, req.get_header_value("Authorization"), Clock::now()});
          if (refuse_renewal) {
            res.status = 401;
            res.set_content(R"({"error":{"code":"signed_out","message":"Sign in again."}})",
                            "application/json");
            return;
          }
          res.set_content(channel_reply(renewals.size()), "application/json");
        });
    server.start();
  }

  static std::string channel_reply(size_t n) {
    return fmt::format(R"({{"channel":"beta","build":"2","manifest":"m","manifestSha256":"h",)"
                       R"("totalBytes":1,"dlToken":"dl-{}","dlTokenExpires":0}})",
                       n);
  }

  std::shared_ptr<DownloadSource> source(std::optional<std::string> sign_in = "sign-in") {
    return new_download_source(test::test_client(server.base(), std::move(sign_in)), "vornhale",
                               "beta", server.base() + "/b/1/manifests/m.json", "dl-0", kBackoff);
  }

  // Folds success and failure into one string to compare. The "ok:" prefix keeps a part's bytes
  // from passing for an error text.
  std::string outcome(DownloadSource& s, const std::string& key) {
    try {
      return "ok:" + s.fetch_part(key);
    } catch (const Error& e) {
      return e.text();
    }
  }

  // The waits between consecutive part requests.
  std::vector<Clock::duration> gaps() const {
    std::vector<Clock::duration> out;
    // Times are taken as requests arrive, so a gap also holds the reply and a renewal made in
    // between. Four requests give three gaps; one or none give an empty list.
    for (size_t i = 1; i < parts.size(); ++i) out.push_back(parts[i].at - parts[i - 1].at);
    return out;
  }

  struct Seen {
    std::string target;
    std::string authorization;
    Clock::time_point at;
  };

  test::TestServer server;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<int> script;
  std::vector<Seen> parts;
  std::vector<Seen> renewals;
  std::set<std::string> part_encodings;  // every part request's Accept-Encoding
  bool refuse_renewal = false;
  int hold_403s = 0;
  int held = 0;
  size_t cut_after = 0;  // when set, the next whole reply breaks off after that many bytes
  std::string body = "part-bytes";
};

const std::string kKey = "patches/1-2/a.zst";

// For a 60 ms wait this accepts 55 up to 110 ms, for 120 ms it accepts 115 up to 170 ms: the
// windows do not overlap, so a wait that failed to double is caught.
void expect_wait(Clock::duration gap, std::chrono::milliseconds wait) {
  EXPECT_GE(gap, wait - 5ms);
  EXPECT_LT(gap, wait + 50ms);
}

// The limit is 50 ms, below the 55 ms at which expect_wait starts, so no gap can satisfy both.
void expect_no_wait(Clock::duration gap) { EXPECT_LT(gap, kBackoff - 10ms); }

TEST_F(DownloadSourceTest, BaseIsTheManifestUrlBeforeItsFirstManifestsFolder) {
  ApiClient api = test::test_client(server.base());
  struct Case {
    std::string manifest;
    std::string base;
  };
  for (const Case& c : std::vector<Case>{
           {"https://cdn.example/builds/123/manifests/abc.json", "https://cdn.example/builds/123"},
           {"https://cdn.example/a/manifests/b/manifests/c", "https://cdn.example/a"},
           {"https://cdn.example/m.json", "https://cdn.example/m.json"},
           {"", ""}}) {
    EXPECT_EQ(new_download_source(api, "g", "c", c.manifest, "t")->base_url, c.base);
  }
  // With no manifests folder in the URL the whole of it is the base, so the key x/y is asked for
  // at /b/1/x/y.
  auto whole = new_download_source(api, "g", "c", server.base() + "/b/1", "dl-0");
  EXPECT_EQ(outcome(*whole, "x/y"), "ok:part-bytes");
  EXPECT_EQ(parts.at(0).target, "/b/1/x/y");
  EXPECT_EQ(parts.at(0).authorization, "Bearer dl-0");
  // Parts are zstd frames already: they are asked for as they lie.
  EXPECT_EQ(part_encodings, std::set<std::string>{""});
}

TEST_F(DownloadSourceTest, FailuresAreRetriedAfterGrowingWaits) {
  auto s = source();
  EXPECT_EQ(outcome(*s, kKey), "ok:part-bytes");
  EXPECT_EQ(parts.size(), 1u);

  parts.clear();
  script = {500, 200};
  EXPECT_EQ(outcome(*s, kKey), "ok:part-bytes");
  ASSERT_EQ(parts.size(), 2u);
  expect_wait(gaps()[0], kBackoff);

  parts.clear();
  // A fetch makes four attempts, so the closing 200 stays unused; a fifth attempt would have
  // turned the outcome into a success. The error reports the last failure, not the 502 before it.
  script = {500, 500, 502, 500, 200};
  EXPECT_EQ(outcome(*s, kKey), fmt::format("download {}/b/1/{} failed: HTTP 500 Internal Server "
                                           "Error",
                                           server.base(), kKey));
  ASSERT_EQ(parts.size(), 4u);
  expect_wait(gaps()[0], kBackoff);
  expect_wait(gaps()[1], 2 * kBackoff);
  expect_wait(gaps()[2], 4 * kBackoff);
  EXPECT_TRUE(renewals.empty());
}

TEST_F(DownloadSourceTest, ExpiredTokenIsRenewedWithoutWaiting) {
  auto s = source();
  script = {403, 200};
  EXPECT_EQ(outcome(*s, kKey), "ok:part-bytes");
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(parts[0].authorization, "Bearer dl-0");
  EXPECT_EQ(parts[1].authorization, "Bearer dl-1");
  EXPECT_EQ(renewals[0].target, "/v1/launcher/games/vornhale/channels/beta?platform=linux");
  EXPECT_EQ(renewals[0].authorization, "Bearer sign-in");
  expect_no_wait(gaps()[0]);
  EXPECT_EQ(s->token(), "dl-1");

  // The wait follows the number of the attempt that failed, not the number of waits so far.
  parts.clear();
  // Attempt 1 waits 60 ms, attempt 2 renews at once and attempt 3 waits 240 ms. Counting waits
  // instead would give 120 ms there.
  script = {500, 403, 500, 200};
  EXPECT_EQ(outcome(*s, kKey), "ok:part-bytes");
  ASSERT_EQ(parts.size(), 4u);
  expect_wait(gaps()[0], kBackoff);
  expect_no_wait(gaps()[1]);
  expect_wait(gaps()[2], 4 * kBackoff);
}

TEST_F(DownloadSourceTest, FourExpiriesInARowGiveUp) {
  auto s = source();
  script = {403, 403, 403, 403};
  EXPECT_EQ(outcome(*s, kKey), fmt::format("could not download {}", kKey));
  EXPECT_EQ(parts.size(), 4u);
  // Expiries use up the same four attempts as other failures, and the last one still renews
  // although no request follows it.
  EXPECT_EQ(renewals.size(), 4u);
  for (auto gap : gaps()) expect_no_wait(gap);
}

TEST_F(DownloadSourceTest, RefusedRenewalEndsAtOnceWithTheServersMessage) {
  auto s = source();
  // The script is empty after this 403, so a further attempt would get a 200 and show up as a
  // second part request.
  script = {403};
  refuse_renewal = true;
  try {
    s->fetch_part(kKey);
    FAIL() << "fetched";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Sign in again.");
    EXPECT_FALSE(e.is<ApiError>());  // status and code are dropped
  }
  EXPECT_EQ(parts.size(), 1u);
  EXPECT_EQ(renewals.size(), 1u);
}

TEST_F(DownloadSourceTest, UnreachableRenewalIsAMessageNamingTheServers) {
  // The parts still come from the test server; just the renewal goes to a port where no listener
  // is expected.
  ApiClient api = test::test_client("http://127.0.0.1:1");
  auto s = new_download_source(api, "vornhale", "beta", server.base() + "/b/1/manifests/m", "dl-0",
                               kBackoff);
  script = {403};
  std::string failure = outcome(*s, kKey);
  EXPECT_TRUE(failure.starts_with("can't reach the servers: ")) << failure;
}

TEST_F(DownloadSourceTest, SignOutDuringTheInstallDoesNotReachTheSource) {
  ApiClient api = test::test_client(server.base(), "sign-in");
  auto s = new_download_source(api, "vornhale", "beta", server.base() + "/b/1/manifests/m", "dl-0",
                               kBackoff);
  // Reset after the source is built: a source that looked the token up in api when renewing would
  // no longer send "Bearer sign-in".
  api.token.reset();
  script = {403};
  EXPECT_EQ(outcome(*s, kKey), "ok:part-bytes");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].authorization, "Bearer sign-in");
}

TEST_F(DownloadSourceTest, ConcurrentExpiriesEachRenewAndLaterAttemptsUseAStoredToken) {
  auto s = source();
  script = {403, 403};
  // Holding both 403s until the second has arrived makes both fetches fail with dl-0, so two
  // renewals are certain.
  hold_403s = 2;
  std::string a, b;
  std::thread t1([&] { a = outcome(*s, "patches/a"); });
  std::thread t2([&] { b = outcome(*s, "patches/b"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "ok:part-bytes");
  EXPECT_EQ(b, "ok:part-bytes");
  ASSERT_EQ(renewals.size(), 2u);
  ASSERT_EQ(parts.size(), 4u);
  std::string last = s->token();
  EXPECT_TRUE(last == "dl-1" || last == "dl-2") << last;
  // Entries 0 and 1 are the held 403s, the rest are the retries. Either token is right for a
  // retry, since the other thread may have stored its own in between.
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(parts[i].authorization == "Bearer dl-1" || parts[i].authorization == "Bearer dl-2");
  }
}

TEST_F(DownloadSourceTest, KeysMustStayBelowTheBase) {
  auto s = source();
  const std::string hash = sha256_hex("x");
  // The first three keys would leave the base. The chunk keys break the form of a chunk name: no
  // .zst, a folder that is not the hash's first two digits, and an upper-case digit.
  for (const std::string& key :
       {std::string("../other"), std::string("/abs"), std::string("a/../../b"),
        "chunks/" + hash.substr(0, 2) + "/" + hash, "chunks/zz/" + hash + ".zst",
        "chunks/" + hash.substr(0, 2) + "/" + hash.substr(0, 63) + "A.zst"}) {
    EXPECT_EQ(outcome(*s, key), fmt::format("unsafe part key {}", key));
  }
  EXPECT_TRUE(parts.empty());
  // Odd characters outside chunk names are escaped, not refused; a bare ? or # would end the path
  // early.
  EXPECT_EQ(outcome(*s, "patches/a b?c#d"), "ok:part-bytes");
  EXPECT_EQ(parts.at(0).target, "/b/1/patches/a%20b%3Fc%23d");
}

TEST_F(DownloadSourceTest, ServesTheEnginesChunkReads) {
  const std::string bytes(5000, 'k');
  body = testing::zstd_frame(bytes);
  auto s = source();
  PartSource& engine_side = *s;
  EXPECT_EQ(read_part(engine_side, sha256_hex(bytes), bytes.size()), bytes);
  const std::string hash = sha256_hex(bytes);
  // The chunk's path comes from the hash of the decoded bytes, not of the zstd frame that is sent.
  EXPECT_EQ(parts.at(0).target, fmt::format("/b/1/chunks/{}/{}.zst", hash.substr(0, 2), hash));
}

// The engine decodes a part as it arrives: an attempt that broke off half way leaves nothing
// behind in what the next attempt decodes.
TEST_F(DownloadSourceTest, APartCutOffPartWayDecodesWholeFromTheNextAttempt) {
  // Random bytes hardly compress, so half the frame is still large enough for decoding to have
  // begun before the cut.
  const std::string bytes = testing::random_bytes(900'000, 21);
  body = testing::zstd_frame(bytes);
  cut_after = body.size() / 2;
  auto s = source();
  PartBuffers buffers;
  EXPECT_TRUE(read_part(*s, sha256_hex(bytes), bytes.size(), buffers) == bytes);
  EXPECT_EQ(parts.size(), 2u);
}

}  // namespace
}  // namespace kvr
