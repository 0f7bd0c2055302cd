// What one request costs the client beyond the server: part requests to a local server, one at a
// time and eight at once, through three clients on the same server and bodies:
// - libcurl alone: one easy handle per thread, kept, with only the address and a body callback;
// - the launcher's HTTP client (http::Client::send, the request a part download makes);
// - the install engine's part read (DownloadSource into read_part: the request, the decoding as
//   the body arrives and the proof of its hash).
// The server notes how long each of its handlers took. For each client: the wall time per request
// (one at a time) with the client thread's CPU time, the server's handler time and what is left
// (wall - handler - the line's round trip), and, eight at once, the wall time per request.
// The clients alternate over the rounds; medians with [min-max], and how many requests took 20 ms
// more than the round trip (a new connection through the relay costs one round trip). The server
// is cpp-httplib, as the stand-in, and keeps a connection for as many requests as the stand-in
// does (1000) unless --keep-alive says otherwise (the library's own default is 5).
//
//   kvr-bench-requests [--net RATE:RTT] [--keep-alive N] [requests] [part KiB] [rounds]
//   (default no relay, 1000 requests per connection, 400 requests, 64 KiB parts, 5 rounds)
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_data.hpp"
#include "bench/bench_run.hpp"
#include "bench/slow_line.hpp"
#include "core/api/client.hpp"
#include "core/api/download_source.hpp"
#include "core/api/http.hpp"
#include "core/base/crypto.hpp"
#include "core/base/files.hpp"
#include "core/install/parts.hpp"
#include "core/product/product.hpp"

using namespace kvr::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kAtOnce = 8;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One client: does request i on the calling thread.
using Client = std::function<void(size_t i)>;

struct Figures {
  std::vector<double> wall, cpu, at_once;  // per request, ms
};

}  // namespace

int main(int argc, char** argv) {
  SlowLine::Shape shape;
  bool relay = false;
  size_t keep_alive = 1000;  // requests per connection, as the stand-in keeps them
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--net" && i + 1 < argc) {
      double mbit = 0, rtt = 0;
      if (std::sscanf(argv[++i], "%lf:%lf", &mbit, &rtt) != 2) fail("--net RATE:RTT");
      shape.bytes_per_second = uint64_t(mbit * 1e6 / 8);
      shape.round_trip = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double, std::milli>(rtt));
      relay = true;
    } else if (std::string_view(argv[i]) == "--keep-alive" && i + 1 < argc) {
      keep_alive = size_t(std::max(1, std::atoi(argv[++i])));
    } else {
      args.push_back(argv[i]);
    }
  }
  const size_t count = args.size() > 1 ? std::max(1, std::atoi(args[1])) : 400;
  const size_t part_kib = args.size() > 2 ? std::max(1, std::atoi(args[2])) : 64;
  const int rounds = args.size() > 3 ? std::max(1, std::atoi(args[3])) : 5;
  const double rtt_ms = std::chrono::duration<double, std::milli>(shape.round_trip).count();

  // One part served under every chunk key: half random, half text, as the other benchmarks.
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kvr-bench-requests-{}", ::getpid());
  if (!generate_file(dir / "chunk", part_kib * 1024, 3)) fail("cannot write the part");
  const std::string chunk = kvr::read_file(dir / "chunk");
  std::filesystem::remove_all(dir);
  std::string body(ZSTD_compressBound(chunk.size()), '\0');
  body.resize(ZSTD_compress(body.data(), body.size(), chunk.data(), chunk.size(), 3));
  const std::string hash = kvr::sha256_hex(chunk);

  std::mutex handled_lock;
  std::vector<double> handled;  // ms in the server's handler
  httplib::Server server;
  server.Get(R"(/b/1/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    const auto start = Clock::now();
    res.set_content(body, "application/octet-stream");
    const double took = ms_since(start);
    std::lock_guard guard(handled_lock);
    handled.push_back(took);
  });
  server.set_keep_alive_max_count(keep_alive);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::unique_ptr<SlowLine> line;
  if (relay) line = std::make_unique<SlowLine>(port, shape);
  const std::string base = fmt::format("http://127.0.0.1:{}", line ? line->port() : port);
  const std::string part_url = fmt::format("{}/b/1/{}", base, kvr::part_key(hash));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  kvr::ApiClientOptions options;
  options.allow_loopback_http = true;
  const kvr::ApiClient api =
      kvr::new_api_client(kvr::Environment::Production, std::nullopt, kvr::product(), options);
  const auto source =
      kvr::new_download_source(api, "bench", "release", base + "/b/1/manifests/1.json", "token");

  // Per thread: libcurl's handle, kept between its requests.
  struct CurlHandle {
    CURL* h = curl_easy_init();
    ~CurlHandle() { curl_easy_cleanup(h); }
  };
  const Client plain_curl = [&](size_t) {
    thread_local CurlHandle handle;
    std::string got;
    curl_easy_setopt(handle.h, CURLOPT_URL, part_url.c_str());
    curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &got);
    if (curl_easy_perform(handle.h) != CURLE_OK || got != body) fail("libcurl's request failed");
  };
  const Client http_client = [&](size_t) {
    kvr::http::Request request;
    request.url = part_url;
    request.headers.push_back({"Authorization", "Bearer token"});
    request.timeout = std::chrono::seconds(300);
    request.wants_body = [](int status) { return status == 200; };
    const kvr::http::Response response = api.http_client->send(request);
    if (response.status != 200 || response.body != body) fail("the client's request failed");
  };
  const Client part_read = [&](size_t) {
    thread_local kvr::PartBuffers buffers;
    if (kvr::read_part(*source, hash, chunk.size(), buffers) != chunk) fail("the part read failed");
  };
  const std::vector<std::pair<std::string, const Client*>> clients = {
      {"libcurl alone", &plain_curl}, {"http::Client", &http_client}, {"part read", &part_read}};

  std::vector<Figures> figures(clients.size());
  std::vector<std::vector<double>> server_ms(clients.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < clients.size(); ++k) {
      const size_t c = (k + size_t(r)) % clients.size();
      const Client& client = *clients[c].second;
      // One at a time, on one thread (warm: its connection is open after the first).
      std::thread([&] {
        client(0);
        for (size_t i = 0; i < count; ++i) {
          const auto start = Clock::now();
          const double cpu = thread_cpu_ms();
          client(i);
          figures[c].cpu.push_back(thread_cpu_ms() - cpu);
          figures[c].wall.push_back(ms_since(start));
        }
      }).join();
      {
        std::lock_guard guard(handled_lock);
        server_ms[c].insert(server_ms[c].end(), handled.begin(), handled.end());
        handled.clear();
      }
      // Eight at once, as the downloads of an install.
      const auto start = Clock::now();
      run_parallel(count, kAtOnce, [&](size_t i) { client(i); });
      figures[c].at_once.push_back(ms_since(start) / double(count));
      std::lock_guard guard(handled_lock);
      handled.clear();
    }
  }

  fmt::print("{} requests of a {} KiB part ({} bytes as sent), {} rounds, {}, {}\n", count,
             part_kib, body.size(), rounds,
             relay ? fmt::format("through a relay of {} ms round trip", rtt_ms) : "loopback",
             fmt::format("{} requests per connection", keep_alive));
  for (size_t c = 0; c < clients.size(); ++c) {
    const Spread w = spread(figures[c].wall), u = spread(figures[c].cpu), s = spread(server_ms[c]),
                 a = spread(figures[c].at_once);
    double mean = 0;
    size_t stalled = 0;  // the ones that waited some 40 ms more, as for a delayed acknowledgement
    for (double ms : figures[c].wall) {
      mean += ms / double(figures[c].wall.size());
      if (ms > 20 + rtt_ms) ++stalled;
    }
    fmt::print(
        "  {}: one at a time {:.3f} ms [{:.3f}-{:.3f}] per request, client thread CPU {:.3f} ms, "
        "server handler {:.3f} ms, left for the client {:.3f} ms; mean {:.3f} ms, {} of {} over "
        "20 ms beyond the round trip; eight at once {:.3f} ms per request [{:.3f}-{:.3f}]\n",
        clients[c].first, w.median, w.min, w.max, u.median, s.median, w.median - s.median - rtt_ms,
        mean, stalled, figures[c].wall.size(), a.median, a.min, a.max);
  }
  server.stop();
  serving.join();
  return 0;
}
