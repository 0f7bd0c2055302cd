// Times the launcher's whole install job (channel, manifest, parts over HTTP from the stand-in on
// 127.0.0.1, assembling, swap) against the plain tools on the same parts in the same run: for
// every file, 8 files at once, `curl` of its parts streaming into `zstd -dc | tee FILE | openssl
// dgst -sha256`. The two sides alternate over several rounds, each from a `sync` before it to
// the end of a `sync` after it; every run's result is checked against the manifest afterwards.
// The job runs in a forked child, so its peak RSS is its own and not the stand-in's or this
// program's. It is put beside what the job must hold: its resident memory when the downloads
// begin (the manifest and the job's own state) and the eight largest parts whole, each
// compressed and decoded, as eight downloads in flight may hold them. Bytes written are this
// program's write_bytes (/proc/self/io, reaped children included) over each side.
//
// Each `--net RATE:RTT` plays a network of RATE Mbit/s (0: no limit) and a round trip of RTT ms
// through a relay in front of the stand-in (bench/slow_line.hpp) and adds the ratio of the job
// to the line limit (the parts' bytes at that rate); without one, both sides talk to the
// stand-in directly.
//
//   kvr-bench-install-job [--net RATE:RTT]... [MiB] [rounds] [folder] [devtool]
//   (default 2048 MiB, 3 rounds, the temp folder, the devtool built beside it)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/bench_data.hpp"
#include "bench/bench_run.hpp"
#include "bench/slow_line.hpp"
#include "core/api/client.hpp"
#include "core/base/crypto.hpp"
#include "core/base/desktop.hpp"
#include "core/base/envelope.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/ops/install_job.hpp"
#include "core/product/product.hpp"
#include "core/state/app_state.hpp"
#include "core/state/games.hpp"
#include "tools/standin/content.hpp"
#include "tools/standin/sample.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using namespace kvr::bench;

namespace {

constexpr const char* kGame = "bench";
constexpr const char* kBuild = "1.0";
constexpr const char* kPrefix = "bench";
constexpr size_t kAtOnce = 8;

fs::path g_root;  // removed on failure too, so a failed run leaves no gigabytes behind

[[noreturn]] void abandon(const std::string& what) {
  std::fflush(stdout);
  fmt::print(stderr, "kvr-bench-install-job: {}\n", what);
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  ::_exit(1);  // the stand-in's threads may still run: no destructors
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double gib(uint64_t bytes) { return double(bytes) / double(1ull << 30); }

// This process's resident memory now, in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The first three figures of /proc/loadavg: how busy the machine was around a comparison.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// A network shape of --net RATE:RTT.
struct Net {
  double mbit = 0;
  double rtt_ms = 0;
  bool direct() const { return mbit == 0 && rtt_ms == 0; }
  std::string name() const {
    if (direct()) return "loopback";
    return fmt::format("{} Mbit/s, {} ms round trip",
                       mbit == 0 ? "no limit" : fmt::format("{}", mbit), rtt_ms);
  }
};

// Generates one benchmark file; the run cannot go on without it.
void generate_file(const fs::path& path, uint64_t bytes, uint64_t seed) {
  if (!kvr::bench::generate_file(path, bytes, seed)) {
    abandon(fmt::format("cannot write {}", path.string()));
  }
}

std::string public_key_text(const kvr::Ed25519SigningKey& key) {
  const auto pub = key.public_key();
  return kvr::base64_encode(
      std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

Json game_record(const std::string& release_key) {
  return {{"id", kGame},
          {"state", "released"},
          {"sort", 1},
          {"name", "Bench"},
          {"site", "https://kaverine.example/games/bench"},
          {"channels", {{{"id", "release"}, {"label", "Release"}}}},
          {"build", {{"executables", {"bin/bench"}}}},
          {"linux", {{"executables", {"bin/bench"}}}},
          {"folders", {{"data", "Bench"}, {"defaultGame", "Game"}}},
          {"contract", {{"formatPrefix", kPrefix}, {"envPrefix", "BENCH"}}},
          {"releasePublicKey", release_key}};
}

// The stand-in's content folder around the make-build output of `source`: keys, one account and
// the one game with its one build offered on "release". Returns the release key (base64).
// The game as the signed-in account sees it in the catalogue.
kvr::Game catalogue_game(const std::string& release_key) {
  Json record = game_record(release_key);
  record["you"] = {{"visible", true},
                   {"install", true},
                   {"tester", false},
                   {"grade", "owner"},
                   {"channels", {"release"}}};
  return kvr::json::read<kvr::Game>(record.dump());
}

std::string make_content(const fs::path& content, const fs::path& source, const fs::path& devtool,
                         double& build_seconds) {
  kvr::create_dirs(content / "keys");
  kvr::Ed25519SigningKey::generate().write_pem(
      kvr::standin::catalogue_key_path(content, kvr::Environment::Production));
  kvr::Ed25519SigningKey::generate().write_pem(
      kvr::standin::catalogue_key_path(content, kvr::Environment::Staging));
  kvr::standin::write_token_secret(content);
  const fs::path key_path = content / "keys/bench-release.pem";
  const auto release = kvr::Ed25519SigningKey::generate();
  release.write_pem(key_path);

  const auto start = Clock::now();
  kvr::standin::run_make_build(devtool, source, kBuild, kPrefix, key_path,
                               kvr::standin::game_folder(content, kGame));
  build_seconds = seconds_since(start);

  const std::string key = public_key_text(release);
  const Json description = {{"accounts", {{{"id", "dev"}, {"email", "dev@kaverine.example"}}}},
                            {"games",
                             {{{"game", game_record(key)},
                               {"builds", {{{"name", kBuild}}}},
                               {"offers", {{"release", kBuild}}},
                               {"grade", "owner"}}}}};
  kvr::write_atomic(content / "standin.json", description.dump(2) + "\n");
  kvr::standin::load_content(content);  // what we wrote must read back
  return key;
}

std::string token_secret(const fs::path& content) {
  std::string secret = kvr::read_file(kvr::standin::token_secret_path(content));
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return kvr::base64url_decode(secret);
}

// Keeps only the final event of the job.
class QuietDesktop : public kvr::Desktop {
 public:
  void open_url(const std::string&) override {}
  void bring_main_window_forward() override {}
  void show_main_window() override {}
  void minimize_main_window() override {}
  bool main_window_inactive() override { return false; }
  bool request_exit(int) override { return false; }
  void spawn_detached(const std::vector<std::string>&) override {}
  void show_notification(const std::string&, const std::string&) override {}
  void update_tray_status(bool) override {}
  void emit(const std::string& event, const kvr::json::Value& payload) override {
    if (event == "install-progress") {
      const std::string phase = payload["progress"]["phase"].get<std::string>();
      if (phases.empty() || phases.back().first != phase) {
        phases.emplace_back(phase, seconds_since(start));
        if (phase == "downloading") downloading_kib = resident_kib();
      }
      ++reports;
      return;
    }
    final_event = event;
    final_payload = payload;
  }

  // "checking 0.00 s, downloading 0.01 s, ...": when each phase was first reported.
  std::string phase_starts() const {
    std::vector<std::string> texts;
    for (const auto& [phase, at] : phases) texts.push_back(fmt::format("{} {:.2f} s", phase, at));
    return fmt::format("{}", fmt::join(texts, ", "));
  }

  Clock::time_point start = Clock::now();
  std::vector<std::pair<std::string, double>> phases;
  uint64_t reports = 0;
  long downloading_kib = 0;  // resident memory when the downloads began
  std::string final_event;
  kvr::json::Value final_payload;
};

bool write_all(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, size_t(n));
  }
}

// The forked child: waits for the stand-in's address, runs the job as the start command does
// and writes "install-done {seconds} {resident KiB when the downloads began}" or "{event}
// {payload}" to `result_fd`.
[[noreturn]] void job_child(int url_fd, int result_fd, const fs::path& content,
                            const std::string& release_key) {
  std::string result;
  try {
    const std::string base_url = read_all(url_fd);
    if (base_url.empty()) ::_exit(2);
    kvr::Product p = kvr::product();
    p.env_prefix = "KVRBENCH";
    p.environments.production.api = base_url;

    const kvr::Game game = catalogue_game(release_key);
    kvr::App app{kvr::new_api_client(
                     kvr::Environment::Production,
                     kvr::standin::TokenSigner(token_secret(content)).sign_in_token("dev"), p),
                 kvr::Settings{}, kvr::Catalogue{}};
    app.catalogue->games.push_back(game);
    auto state = std::make_unique<kvr::AppState>(std::move(app));
    auto control = std::make_shared<kvr::InstallControl>();
    state->installing.set(game.id);
    state->installing_name.set(game.name);
    state->install_control.set(control);
    QuietDesktop desktop;

    desktop.start = Clock::now();
    kvr::install_job(*state, desktop, game, control, false, p);
    const double seconds = seconds_since(desktop.start);
    result =
        desktop.final_event == "install-done"
            ? fmt::format(
                  "install-done {:.3f} {}\n{} progress reports; phases began at {}; done {:.2f} s",
                  seconds, desktop.downloading_kib, desktop.reports, desktop.phase_starts(),
                  seconds)
            : fmt::format("{} {}", desktop.final_event, desktop.final_payload.dump());
  } catch (const kvr::Error& e) {
    result = fmt::format("error {}", fmt::join(e.chain(), ": "));
  } catch (const std::exception& e) {
    result = fmt::format("error {}", e.what());
  }
  write_all(result_fd, result);
  ::_exit(0);
}

// Every unique part of the manifest, by hash.
std::vector<std::string> unique_parts(const kvr::Manifest& manifest) {
  std::set<std::string> seen;
  std::vector<std::string> parts;
  for (const auto& f : manifest.files) {
    for (const auto& c : f.chunks) {
      if (seen.insert(c.hash).second) parts.push_back(c.hash);
    }
  }
  return parts;
}

// A text safe inside a double-quoted value of curl's config file.
std::string config_quoted(const std::string& text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r') abandon("unexpected character in a URL");
  }
  return "\"" + text + "\"";
}

// One curl config per file with parts: the token as a header (off every command line) and the
// file's parts in order, all written to standard output.
std::vector<fs::path> write_curl_configs(const kvr::Manifest& manifest, const std::string& base_url,
                                         const std::string& token, const fs::path& folder) {
  kvr::create_dirs(folder);
  std::vector<fs::path> configs(manifest.files.size());
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const kvr::ManifestFile& f = manifest.files[i];
    if (f.chunks.empty()) continue;
    std::string text = "header = " + config_quoted("Authorization: Bearer " + token) + "\n";
    for (const auto& c : f.chunks) {
      text += "url = " +
              config_quoted(fmt::format("{}/downloads/{}/{}/{}", base_url, kGame, kBuild,
                                        kvr::part_key(c.hash))) +
              "\n";
    }
    configs[i] = folder / fmt::format("{}.config", i);
    const int fd = ::open(configs[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      abandon(fmt::format("cannot create {}: {}", configs[i].string(), std::strerror(errno)));
    const bool written = write_all(fd, text);
    if (::close(fd) != 0 || !written) abandon(fmt::format("cannot write {}", configs[i].string()));
  }
  return configs;
}

// The plain side: every file streamed from its parts, 8 files at once.
void run_plain(const kvr::Manifest& manifest, const std::vector<fs::path>& configs,
               const fs::path& game_dir) {
  run_parallel(manifest.files.size(), kAtOnce, [&](size_t i) {
    const kvr::ManifestFile& f = manifest.files[i];
    const fs::path target = kvr::install_file_path(game_dir, f.path);
    fs::create_directories(target.parent_path());
    if (f.chunks.empty()) {
      std::ofstream{target};
      return;
    }
    run_pipeline({{"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--config",
                   configs[i].string()},
                  {"zstd", "-dcq"},
                  {"tee", target.string()},
                  {"openssl", "dgst", "-sha256"}});
  });
}

// Hashes every file made into `folder` and compares it with the manifest.
void check_made(const fs::path& folder, const kvr::Manifest& manifest, const std::string& who) {
  std::atomic<size_t> wrong{manifest.files.size()};
  run_parallel(manifest.files.size(), kAtOnce, [&](size_t i) {
    const kvr::ManifestFile& f = manifest.files[i];
    if (kvr::file_sha256(kvr::install_file_path(folder, f.path)) != f.sha256) wrong = i;
  });
  if (wrong < manifest.files.size()) {
    abandon(fmt::format("{} made {} wrong", who, manifest.files[wrong].path));
  }
}

// A forked child that runs the job once it is given the stand-in's address.
struct JobChild {
  pid_t pid = -1;
  int url_fd = -1;     // written by this program
  int result_fd = -1;  // read by this program
};

int bench(int argc, char** argv) {
  std::vector<Net> nets;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--net" && i + 1 < argc) {
      Net net;
      if (std::sscanf(argv[++i], "%lf:%lf", &net.mbit, &net.rtt_ms) != 2 || net.mbit < 0 ||
          net.rtt_ms < 0) {
        abandon(fmt::format("--net wants RATE:RTT in Mbit/s and ms, not {}", argv[i]));
      }
      nets.push_back(net);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (nets.empty()) nets.push_back({});
  argc = int(args.size());
  argv = args.data();
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path root = (argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path()) /
                        fmt::format("kvr-bench-install-job-{}", ::getpid());
  const fs::path devtool = argc > 4 ? fs::path(argv[4]) : fs::path(KVR_DEVTOOL);
  if (mib == 0) abandon("the build needs at least 1 MiB");
  g_root = root;
  fs::create_directories(root);

  // Three quarters of the bytes in 128 MiB files, the rest in files of 16 to 512 KiB.
  const fs::path source = root / "source";
  const uint64_t total = mib << 20;
  const uint64_t large = std::min<uint64_t>(128ull << 20, total / 4);
  uint64_t made = 0;
  size_t large_count = 0;
  const auto generate_start = Clock::now();
  for (; made + large <= total * 3 / 4; ++large_count, made += large) {
    generate_file(source / fmt::format("data/pack{:02}.bin", large_count), large,
                  1000 + large_count);
  }
  std::mt19937_64 gen(7);
  for (int i = 0; made < total; ++i) {
    const uint64_t size = 16 * 1024 + gen() % (496 * 1024);
    generate_file(source / fmt::format("assets/{:02}/file{:05}.dat", i % 50, i), size, 5000 + i);
    made += size;
  }
  kvr::write_atomic(source / "bin/bench", "#!/bin/sh\necho bench\n");
  fs::permissions(source / "bin/bench", fs::perms(0755));
  kvr::write_atomic(source / "empty.txt", "");
  const double generate_seconds = seconds_since(generate_start);

  const fs::path content = root / "content";
  double build_seconds = 0;
  const std::string release_key = make_content(content, source, devtool, build_seconds);
  fs::remove_all(source);  // the source is no longer needed; keep the disk use down
  const fs::path game_folder = kvr::standin::game_folder(content, kGame);
  const kvr::Manifest manifest = kvr::open_signed_manifest(
      kvr::read_envelope(
          std::string_view(kvr::read_file(game_folder / kvr::standin::manifest_path(kBuild)))),
      kPrefix, release_key);
  const std::vector<std::string> parts = unique_parts(manifest);
  uint64_t part_bytes = 0;
  std::vector<uint64_t> wholes;  // each part compressed and decoded
  std::unordered_map<std::string, uint64_t> chunk_sizes;
  for (const auto& f : manifest.files) {
    for (const auto& c : f.chunks) chunk_sizes[c.hash] = c.size;
  }
  for (const auto& hash : parts) {
    const uint64_t size = fs::file_size(game_folder / kvr::part_key(hash));
    part_bytes += size;
    wholes.push_back(size + chunk_sizes[hash]);
  }
  std::sort(wholes.begin(), wholes.end(), std::greater<>());
  uint64_t eight_largest = 0;
  for (size_t i = 0; i < std::min(kAtOnce, wholes.size()); ++i) eight_largest += wholes[i];
  fmt::print(
      "build: {:.2f} GiB in {} files ({} of {} MiB), {} unique parts of {:.2f} GiB; "
      "generated in {:.1f} s, make-build {:.1f} s\n",
      gib(made), manifest.files.size(), large_count, large >> 20, parts.size(), gib(part_bytes),
      generate_seconds, build_seconds);
  std::fflush(stdout);

  // The launcher's folders, for the job and for finding its install folder afterwards.
  ::setenv("KVRBENCH_DATA_DIR", (root / "home/data").c_str(), 1);
  ::setenv("KVRBENCH_GAME_DATA_DIR", (root / "home/games").c_str(), 1);
  ::setenv("KVRBENCH_TOKEN_FILE", (root / "home/token").c_str(), 1);

  // One child per round and network, forked while this process has no other thread; the
  // stand-in starts after. Each child closes this program's ends of the pipes of the children
  // before it, so that every pipe ends when this program closes it.
  std::vector<JobChild> children;
  for (size_t r = 0; r < size_t(rounds) * nets.size(); ++r) {
    int url_pipe[2], result_pipe[2];
    if (::pipe(url_pipe) != 0 || ::pipe(result_pipe) != 0) abandon("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) abandon("fork");
    if (pid == 0) {
      for (const JobChild& c : children) {
        ::close(c.url_fd);
        ::close(c.result_fd);
      }
      ::close(url_pipe[1]);
      ::close(result_pipe[0]);
      job_child(url_pipe[0], result_pipe[1], content, release_key);
    }
    ::close(url_pipe[0]);
    ::close(result_pipe[1]);
    children.push_back({pid, url_pipe[1], result_pipe[0]});
  }

  kvr::standin::Options options;
  options.content = content;
  options.download_token_seconds = 3600;
  kvr::standin::Standin standin(std::move(options));
  standin.start();
  const std::string token = kvr::standin::TokenSigner(token_secret(content))
                                .download_token(kGame, kBuild, standin.now() + 3600);

  kvr::Settings settings;
  kvr::Product product = kvr::product();
  product.env_prefix = "KVRBENCH";
  const fs::path install_dir =
      kvr::game_install_dir(settings, catalogue_game(release_key), product);
  const fs::path plain = root / "plain";
  size_t next_child = 0;
  // Each run's result is checked before the next removes it; both sides start from the same
  // page cache (see bench/install).
  const auto check_and_remove = [&] {
    if (fs::exists(install_dir)) check_made(install_dir, manifest, "the job");
    if (fs::exists(plain)) check_made(plain, manifest, "the plain pipeline");
    fs::remove_all(install_dir);
    fs::remove_all(plain);
  };
  for (const Net& net : nets) {
    std::unique_ptr<SlowLine> line;
    std::string base_url = standin.base_url();
    if (!net.direct()) {
      line = std::make_unique<SlowLine>(
          standin.port(),
          SlowLine::Shape{uint64_t(net.mbit * 1e6 / 8),
                          std::chrono::duration_cast<SlowLine::Clock::duration>(
                              std::chrono::duration<double, std::milli>(net.rtt_ms))});
      base_url = fmt::format("http://127.0.0.1:{}", line->port());
    }
    standin.set_public_base_url(base_url);
    const std::vector<fs::path> configs =
        write_curl_configs(manifest, base_url, token, root / fmt::format("curl-{}", next_child));
    // Whether a side's parts all came through the relay, so that the shape applied to it.
    uint64_t relayed_before = 0;
    const auto start_side = [&] { relayed_before = line ? line->bytes_down() : 0; };
    const auto check_relayed = [&](const char* who) {
      if (line && line->bytes_down() - relayed_before < part_bytes) {
        abandon(fmt::format("{} went around the relay", who));
      }
    };
    std::vector<double> job_written, plain_written;
    std::vector<double> at_download_mib;  // the job's resident memory when the downloads began
    std::string job_notes;
    const Comparison job = compare(
        rounds, [&](bool) { check_and_remove(); },
        [&] {
          start_side();
          const uint64_t written = written_bytes();
          const JobChild& c = children[next_child++];
          write_all(c.url_fd, base_url);
          ::close(c.url_fd);
          const std::string result = read_all(c.result_fd);
          ::close(c.result_fd);
          const long rss = reap(c.pid, "the install job");
          if (!result.starts_with("install-done ")) {
            abandon(fmt::format("the install job failed: {}", result));
          }
          job_written.push_back(double(written_bytes() - written) / double(made));
          at_download_mib.push_back(double(std::atol(result.c_str() + result.find(' ', 13) + 1)) /
                                    1024);
          check_relayed("the install job");
          job_notes = result.substr(result.find('\n') + 1);
          return rss;
        },
        [&] {
          start_side();
          const uint64_t written = written_bytes();
          run_plain(manifest, configs, plain);
          plain_written.push_back(double(written_bytes() - written) / double(made));
          check_relayed("the plain pipeline");
        });
    check_and_remove();
    print_comparison(fmt::format("install job, {}", net.name()), "curl|zstd|tee|openssl x8", job,
                     gib(made));
    if (net.mbit > 0) {
      // The parts' bytes at the line's rate: no client can be faster.
      const double limit = double(part_bytes) / (net.mbit * 1e6 / 8);
      std::vector<double> to_limit;
      for (double t : job.ours) to_limit.push_back(t / limit);
      const Spread q = spread(to_limit);
      fmt::print("  line limit {:.2f} s; ours / line limit {:.3f} [{:.3f}-{:.3f}]\n", limit,
                 q.median, q.min, q.max);
    }
    std::vector<double> peak_mib;
    for (long r : job.ours_rss_kib) peak_mib.push_back(double(r) / 1024);
    const Spread peak = spread(peak_mib);
    const double base = spread(at_download_mib).median;
    const double yardstick = base + double(eight_largest) / double(1 << 20);
    fmt::print(
        "  job peak RSS {:.1f} MiB [{:.1f}-{:.1f}]; at its first download {:.1f} MiB + eight "
        "largest parts whole {:.1f} MiB = {:.1f} MiB; peak / that {:.2f} [{:.2f}-{:.2f}]\n",
        peak.median, peak.min, peak.max, base, double(eight_largest) / double(1 << 20), yardstick,
        peak.median / yardstick, peak.min / yardstick, peak.max / yardstick);
    const Spread w = spread(job_written), pw = spread(plain_written);
    fmt::print("  bytes written / build size: ours {:.3f} [{:.3f}-{:.3f}], plain {:.3f}\n",
               w.median, w.min, w.max, pw.median);
    fmt::print("  last job: {}\n", job_notes);
    fmt::print("  load average: {}\n", load_average());
    std::fflush(stdout);
  }

  standin.stop();
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const kvr::Error& e) {
    abandon(fmt::format("{}", fmt::join(e.chain(), ": ")));
  } catch (const std::exception& e) {
    abandon(e.what());
  }
}
