/*
 * Checks how a part gets from a source to a store folder: its key, the zstd decode held to a
 * declared size, the proof by hash, and the parallel download with its bandwidth limit, stop and
 * progress reports. The last test covers the choice of chunks to fetch. Bodies sit in a FakeSource
 * map under part_key(hash), so a test spoils one part by replacing its entry. The download tests
 * share a fixture that records each report with its time, and those that need a certain
 * interleaving hold the fetches inside source.on_fetch.
 */
#include "core/install/parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/install/fastcdc.hpp"
#include "core/install/manifest.hpp"
#include "tests/core/install/fake_source.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/install/zstd_helpers.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSource;
using testing::random_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::zstd_frame;

// True for an Error that carries Corrupt with exactly this `what` and shows exactly this text. An
// Error of another kind gives false, as does no error at all, so a fetch failure can't pass for a
// bad part.
bool is_bad_part(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    const auto* c = e.find<Corrupt>();
    return c && c->what == "a downloaded part" && e.text() == "a downloaded part did not check out";
  }
  return false;
}

TEST(PartKey, IsTheHashBelowItsFirstTwoCharacters) {
  const std::string hash = "ab" + std::string(62, '7');
  EXPECT_EQ(part_key(hash), "chunks/ab/" + hash + ".zst");
}

TEST(DecodePart, TakesOnlyWholeFramesOfExactlyTheSize) {
  // Random bytes hardly compress and a run of one letter does, so the decoder meets both kinds of
  // content in one frame.
  const std::string chunk = random_bytes(300'000, 7) + std::string(100'000, 'x');
  const std::string frame = zstd_frame(chunk);
  const std::string two = zstd_frame(chunk.substr(0, 1000)) + zstd_frame(chunk.substr(1000));
  EXPECT_TRUE(decode_part(frame, chunk.size()) == chunk);
  EXPECT_TRUE(decode_part(two, chunk.size()) == chunk) << "two frames one after the other";

  // The whole chunk is 400,000 bytes, so "one byte less" declares 400,001 for it. The empty body
  // declares 0 bytes and still fails: even an empty chunk needs a frame. The last row starts with
  // a valid empty frame and goes on with 200,000 zeros.
  const struct {
    const char* name;
    std::string body;
    uint64_t size;
  } bad[] = {
      {"one byte more than declared", zstd_frame(chunk + "y"), chunk.size()},
      {"one byte less", frame, chunk.size() + 1},
      {"not zstd", "this is plain text, not a frame", chunk.size()},
      {"cut off inside the frame", frame.substr(0, frame.size() / 2), chunk.size()},
      {"cut off by one byte", frame.substr(0, frame.size() - 1), chunk.size()},
      {"garbage after the frame", frame + "junk", chunk.size()},
      {"empty body", "", 0},
      {"far larger than any frame of the size", zstd_frame("") + std::string(200'000, '\0'), 10},
  };
  for (const auto& c : bad) {
    EXPECT_TRUE(is_bad_part([&] { decode_part(c.body, c.size); })) << c.name;
  }
}

TEST(DecodePart, ABombStopsAtTheDeclaredSize) {
  // 16 MiB of zeros packs into a few KiB; declared as 1 KiB it must fail without decoding it all.
  const std::string bomb = zstd_frame(std::string(16 << 20, '\0'));
  EXPECT_TRUE(is_bad_part([&] { decode_part(bomb, 1024); }));
}

TEST(DecodePart, DeclaredSizesBeyondAnyChunkAreBadPartsNotAllocations) {
  // A manifest may claim any size; none above the chunker's largest chunk is taken at its word.
  const std::string nine = zstd_frame("nine byte");
  // One past the limit, 1 GiB, 2^61 and the largest 64-bit value, to which adding one would wrap
  // round to 0.
  for (uint64_t size : {uint64_t(kLauncherChunkSizes.max_size) + 1, uint64_t(1) << 30,
                        uint64_t(1) << 61, ~uint64_t(0)}) {
    EXPECT_TRUE(is_bad_part([&] { decode_part(nine, size); })) << size;
  }
  // The largest chunk still decodes whole, the output growing past its first piece.
  const std::string largest = random_bytes(kLauncherChunkSizes.max_size, 9);
  EXPECT_TRUE(decode_part(zstd_frame(largest), largest.size()) == largest);
  // This size is within the limit, as the line above shows, so it is the decoded length, 9 bytes,
  // that gives the body away.
  EXPECT_TRUE(is_bad_part([&] { decode_part(nine, kLauncherChunkSizes.max_size); }))
      << "a short body declared as the largest chunk";
}

TEST(ReadPart, ProvesTheDecodedBytes) {
  FakeSource source;
  const std::string chunk = random_bytes(5000, 3);
  const std::string hash = sha256_hex(chunk);
  source.bodies[part_key(hash)] = zstd_frame(chunk);
  EXPECT_TRUE(read_part(source, hash, chunk.size()) == chunk);

  // The body is a sound frame of the declared size, stored under another chunk's hash, so the hash
  // comparison alone can refuse it.
  const std::string other = sha256_hex("other");
  source.bodies[part_key(other)] = zstd_frame(chunk);
  EXPECT_TRUE(is_bad_part([&] { read_part(source, other, chunk.size()); })) << "wrong hash";

  // A fetch that fails isn't a bad part: the caller must be able to tell a source's error from
  // damaged bytes.
  try {
    read_part(source, sha256_hex("missing"), 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<Message>()) << "the source's error passes unchanged: " << e.text();
  }
}

// Hands each body over in small blocks, after a first attempt that broke off half way.
class TricklingSource : public FakeSource {
 public:
  void fetch_part_into(const std::string& key, BodySink& body) override {
    const std::string whole = fetch_part(key);
    body.begin();
    body.add(std::string_view(whole).substr(0, whole.size() / 2));
    // The second begin() must drop the half already added. Kept, it would stand in front of the
    // whole body and the frame would no longer decode.
    body.begin();
    for (size_t at = 0; at < whole.size(); at += 777) {
      // substr stops at the end of the body, so the last block may be shorter than 777 bytes.
      body.add(std::string_view(whole).substr(at, 777));
    }
  }
};

// One download's buffers, kept from part to part: each part comes out whole whatever came
// before it, a larger or smaller one, a bad one, an attempt broken off.
TEST(ReadPart, BuffersKeptFromPartToPartGiveEachItsOwnBytes) {
  TricklingSource source;
  const std::string large = random_bytes(kLauncherChunkSizes.max_size, 11);
  const std::string small = random_bytes(70'000, 12) + std::string(50'000, 'z');
  const std::string other = random_bytes(2'000'000, 13);
  for (const std::string* chunk : {&large, &small, &other}) {
    source.bodies[part_key(sha256_hex(*chunk))] = zstd_frame(*chunk);
  }
  // Decodes to exactly the declared size but under a hash that isn't its own, so it fails after
  // the buffers have been filled.
  const std::string liar = sha256_hex("liar");
  source.bodies[part_key(liar)] = zstd_frame(small);

  PartBuffers buffers;
  const auto read = [&](const std::string& chunk) {
    // Copied out at once, before the next read uses the same buffers again.
    return std::string(read_part(source, sha256_hex(chunk), chunk.size(), buffers));
  };
  // The order matters: 120,000 bytes, then the largest chunk, then two failures, then the small
  // one again. Bytes left over from a larger part or a failed decode would show in one of the
  // later reads.
  EXPECT_TRUE(read(small) == small);
  EXPECT_TRUE(read(large) == large);
  EXPECT_TRUE(is_bad_part([&] { read_part(source, liar, small.size(), buffers); }));
  EXPECT_TRUE(is_bad_part([&] { read_part(source, sha256_hex(large), large.size() - 1, buffers); }))
      << "decodes to more than declared";
  EXPECT_TRUE(read(small) == small);
  EXPECT_TRUE(read(other) == other);
  EXPECT_TRUE(read(large) == large);
}

TEST(BandwidthMeter, WaitsSoTheAverageStaysWithinTheLimit) {
  const auto start = BandwidthMeter::Clock::now();
  BandwidthMeter meter(start);
  // Bytes that arrive without a limit still count towards the total, which the next call relies
  // on.
  EXPECT_EQ(meter.arrive(1'000'000, 0, start), BandwidthMeter::Clock::duration::zero())
      << "no limit";
  // 2,000,000 bytes have arrived by now; at 1,000,000 per second that is 2 s after the start.
  EXPECT_EQ(meter.arrive(1'000'000, 1'000'000, start + 500ms), 1500ms);
  // Now 3,000,000 bytes are due 3 s after the start; at 5 s that has passed, so the wait is zero
  // and not negative.
  EXPECT_EQ(meter.arrive(1'000'000, 1'000'000, start + 5s),
            BandwidthMeter::Clock::duration::zero());
  // 4,000,000 bytes are due at 4 s. A time before the start counts as no time gone, so the wait is
  // 4 s and not 5 s.
  EXPECT_EQ(meter.arrive(1'000'000, 1'000'000, start - 1s), 4s) << "a clock before the start";

  // No time has gone by, so the rate is taken over 1 ms: 5 bytes / 0.001 s = 5000. This also keeps
  // the division away from zero.
  EXPECT_EQ(meter.rate(5, start), 5000u) << "at least a millisecond";
  EXPECT_EQ(meter.rate(3'000'000, start + 2s), 1'500'000u);
}

// bytes[i] is the decoded content of parts[i]; the tests rely on the two lists keeping the same
// order.
struct Chunks {
  std::vector<std::string> bytes;
  std::vector<PartToFetch> parts;
};

Chunks make_chunks(FakeSource& source, int n, size_t size) {
  Chunks c;
  for (int i = 0; i < n; ++i) {
    // A seed of its own gives each chunk different bytes, and so a different hash, key and file
    // name.
    c.bytes.push_back(random_bytes(size, 100 + i));
    const std::string hash = sha256_hex(c.bytes.back());
    c.parts.push_back({hash, size});
    source.bodies[part_key(hash)] = zstd_frame(c.bytes.back());
  }
  return c;
}

struct DownloadFixture : ::testing::Test {
  TempDir dir;
  FakeSource source;
  InstallControl control;
  std::atomic<uint64_t> run_total{0};
  // Guards the list even though reports shouldn't overlap: if they did, the test should fail on
  // `overlapped` and not on a damaged vector.
  std::mutex reports_mutex;
  std::vector<std::pair<InstallProgress, BandwidthMeter::Clock::time_point>> reports;
  std::atomic<bool> in_report{false};
  std::atomic<bool> overlapped{false};
  ProgressCallback progress = [this](InstallProgress p) {
    // exchange gives back the old value, so true means another thread is still inside the
    // callback. The short sleep widens that window, which makes an overlap likely to be seen.
    if (in_report.exchange(true)) overlapped = true;
    std::this_thread::sleep_for(100us);
    {
      std::lock_guard g(reports_mutex);
      reports.emplace_back(std::move(p), BandwidthMeter::Clock::now());
    }
    in_report = false;
  };

  // The download adds to run_total through this context, and "b2" is the build the reports must
  // name.
  PhaseContext phase() { return {source, control, progress, "b2", run_total}; }
};

TEST_F(DownloadFixture, StoresEveryPartAndReportsInOrder) {
  auto c = make_chunks(source, 20, 10'000);
  run_total = 123;  // patch bytes of the run so far
  // The first eight fetches wait for each other, so all eight are in flight at once however
  // slowly the threads start.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  source.on_fetch = [&](const std::string&) {
    std::unique_lock l(m);
    if (++started <= 8) {
      cv.notify_all();
      // The first seven fetches sleep here until the eighth arrives; later ones pass straight by.
      // The 5 s limit turns a download with fewer threads into a failed max_in_flight check
      // instead of a hang.
      cv.wait_for(l, 5s, [&] { return started >= 8; });
    }
  };
  auto stored = download_parts(phase(), dir.path(), c.parts);

  ASSERT_EQ(stored.size(), 20u);
  // Parts finish in any order, so the result is checked as a set and not against c.parts by index.
  std::set<std::string> hashes;
  for (const auto& s : stored) {
    hashes.insert(s.hash);
    EXPECT_EQ(std::get<StoreFile>(s.place).path, dir / s.hash);
  }
  EXPECT_EQ(hashes.size(), 20u);
  for (size_t i = 0; i < c.parts.size(); ++i) {
    EXPECT_TRUE(read_bytes(dir / c.parts[i].hash) == c.bytes[i]);
    EXPECT_FALSE(fs::exists(dir / (c.parts[i].hash + ".part")));
  }
  // Each part counts with its chunk size, 20 × 10,000 bytes, and not with the length of the frame
  // that was fetched.
  EXPECT_EQ(run_total, 123u + 200'000u);
  EXPECT_LE(source.max_in_flight(), 8);
  EXPECT_EQ(source.max_in_flight(), 8) << "eight at once when parts are slow";
  EXPECT_EQ(source.fetched().size(), 20u);
  EXPECT_FALSE(overlapped);

  // One opening report with nothing done, then one for each of the 20 parts. As they come one at a
  // time, done_bytes rises by exactly 10,000 per report, whichever part finished.
  ASSERT_EQ(reports.size(), 21u);
  EXPECT_EQ(reports[0].first.phase, "downloading");
  EXPECT_EQ(reports[0].first.done_bytes, 0u);
  EXPECT_EQ(reports[0].first.total_bytes, 200'000u);
  EXPECT_EQ(reports[0].first.downloaded_bytes, 123u);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].first.done_bytes, 10'000u * i);
    EXPECT_EQ(reports[i].first.downloaded_bytes, 123u + 10'000u * i);
    EXPECT_EQ(reports[i].first.build, "b2");
    EXPECT_GT(reports[i].first.bytes_per_second, 0u);
  }
}

TEST_F(DownloadFixture, ALinkAtAPartsTemporaryNameIsReplacedNotWrittenThrough) {
  auto c = make_chunks(source, 1, 10'000);
  const fs::path outside = dir / "outside";
  testing::write_bytes(outside, "theirs");
  const fs::path store = dir / "store";
  fs::create_directories(store);
  // Opening this name for writing would follow the link and overwrite "outside", so the link
  // itself has to give way.
  fs::create_symlink(outside, store / (c.parts[0].hash + ".part"));
  download_parts(phase(), store, c.parts);
  EXPECT_EQ(read_bytes(outside), "theirs");
  EXPECT_TRUE(read_bytes(store / c.parts[0].hash) == c.bytes[0]);
  EXPECT_FALSE(fs::exists(store / (c.parts[0].hash + ".part")));
}

TEST_F(DownloadFixture, NothingToFetchSendsNoReport) {
  EXPECT_TRUE(download_parts(phase(), dir.path(), {}).empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(DownloadFixture, OneBadPartOfTwentyFailsAfterTheOthersAreStored) {
  auto c = make_chunks(source, 20, 4000);
  // Decodes to 4,001 bytes where 4,000 are declared.
  source.bodies[part_key(c.parts[7].hash)] = zstd_frame(c.bytes[7] + "!");
  EXPECT_TRUE(is_bad_part([&] { download_parts(phase(), dir.path(), c.parts); }));
  // Exactly 20: the bad part neither holds back the others nor is fetched a second time.
  EXPECT_EQ(source.fetched().size(), 20u);
  for (size_t i = 0; i < c.parts.size(); ++i) {
    EXPECT_EQ(fs::exists(dir / c.parts[i].hash), i != 7) << i;
  }
}

TEST_F(DownloadFixture, AStopLetsStartedPartsFinishAndStartsNoMore) {
  auto c = make_chunks(source, 20, 1000);
  std::atomic<int> started{0};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  source.on_fetch = [&](const std::string&) {
    ++started;
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
  };
  // Cancels while eight fetches are held, and releases them only afterwards. No worker can
  // therefore finish early and take a ninth part before the stop is set.
  std::thread stopper([&] {
    while (started < 8) std::this_thread::sleep_for(1ms);
    control.cancel();
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
  });
  try {
    download_parts(phase(), dir.path(), c.parts);
    // ADD_FAILURE and not FAIL, which would return from the test before the join; destroying a
    // thread that is still joinable ends the process.
    ADD_FAILURE() << "should be cancelled";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<Cancelled>()) << e.text();
  }
  stopper.join();
  EXPECT_EQ(source.fetched().size(), 8u);
  // Parts are started in list order, so the eight under way are the first eight.
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(dir / c.parts[i].hash)) << i;
  for (size_t i = 8; i < 20; ++i) EXPECT_FALSE(fs::exists(dir / c.parts[i].hash)) << i;
}

TEST_F(DownloadFixture, KeepsWithinTheBandwidthLimit) {
  // Ten parts of 5,000 bytes at 100,000 bytes per second: the k-th part is stored no earlier
  // than k/20 seconds after the phase began.
  auto c = make_chunks(source, 10, 5'000);
  control.set_bandwidth_limit(100'000);
  const auto start = BandwidthMeter::Clock::now();
  download_parts(phase(), dir.path(), c.parts);
  ASSERT_EQ(reports.size(), 11u);
  for (size_t k = 1; k < reports.size(); ++k) {
    // 5,000 bytes take 50 ms at this limit, so the tenth part is due at 500 ms. The 2 ms are slack
    // for the timing.
    EXPECT_GE(reports[k].second - start, std::chrono::milliseconds(50 * k) - 2ms) << k;
  }
  // 50,000 bytes in 500 ms make 100,000 per second, with 1% allowed on top. The lower bound holds
  // as long as the phase takes less than 625 ms.
  const auto rate = reports.back().first.bytes_per_second;
  EXPECT_GT(rate, 80'000u);
  EXPECT_LE(rate, 101'000u);
}

TEST_F(DownloadFixture, LoweringTheLimitToZeroLetsLaterPartsThrough) {
  auto c = make_chunks(source, 6, 10'000);
  control.set_bandwidth_limit(1);  // would take hours
  // 60,000 bytes at 1 byte per second would need over 16 hours. The limit is lifted during the
  // first fetch, so it has to be read again as parts arrive and not just once at the start.
  source.on_fetch = [&](const std::string&) { control.set_bandwidth_limit(0); };
  const auto start = BandwidthMeter::Clock::now();
  download_parts(phase(), dir.path(), c.parts);
  EXPECT_LT(BandwidthMeter::Clock::now() - start, 2s);
}

TEST(PartsToFetch, EachMissingChunkOnceInOrderOfFirstUse) {
  const auto h = [](char c) { return std::string(64, c); };
  ManifestFile a{"a", 30, "", {{h('1'), 10}, {h('2'), 10}, {h('1'), 10}}, {}, false};
  ManifestFile b{"b", 25, "", {{h('3'), 5}, {h('2'), 10}, {h('4'), 10}}, {}, false};
  ManifestFile c{"c", 7, "", {{h('5'), 7}}, {}, false};
  const std::vector<const ManifestFile*> files{&a, &b, &c};
  ChunkPlaces places{{h('3'), StoreFile{"/store/3"}}};

  const auto parts = parts_to_fetch(files, {"c"}, places);
  // File a gives chunks 1 and 2, its second use of 1 being dropped. File b adds only 4, since 3 is
  // in the store and 2 is already listed. File c is named in the second argument and so left out,
  // chunk 5 with it.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].hash, h('1'));
  EXPECT_EQ(parts[1].hash, h('2'));
  EXPECT_EQ(parts[2].hash, h('4'));
  // Files a and b hold 30 + 25 bytes and three parts of 10 are fetched. The other 25 are chunk 3
  // with its 5 bytes and the second uses of chunks 1 and 2.
  EXPECT_EQ(reused_bytes(files, {"c"}, parts), 55u - 30u);

  ChunkPlaces everything;
  // A std::string, because a loop over the bare literal would also visit its closing zero.
  for (char ch : std::string("12345")) everything[h(ch)] = FileRange{"/old", 0, 1};
  EXPECT_TRUE(parts_to_fetch(files, {}, everything).empty());
  EXPECT_EQ(reused_bytes(files, {}, {}), 62u) << "nothing to fetch: every file's bytes reused";
  // 7 bytes of file less 100 to fetch would wrap round to a huge unsigned number, hence the floor
  // at zero.
  EXPECT_EQ(reused_bytes({&c}, {}, {{h('9'), 100}}), 0u) << "never below zero";
}

}  // namespace
}  // namespace kvr
