// Times the launcher's whole install job (channel, manifest, parts over HTTP from the stand-in on
// 127.0.0.1, assembling, swap) against the plain pipeline on the same parts in the same run:
// `curl` of every part, 8 at once, `zstd -d` of each file's parts into the file, and
// `openssl dgst -sha256` of every file. Also reports the job's peak RSS: the job runs in a forked
// child, so the figure is its own and not the stand-in's or this program's.
//
//   kvr-bench-install-job [MiB] [folder] [devtool]   (default 2048 MiB in the temp folder)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_data.hpp"
#include "core/api/client.hpp"
#include "core/app_state.hpp"
#include "core/crypto.hpp"
#include "core/desktop.hpp"
#include "core/envelope.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/games.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/install_job.hpp"
#include "core/product.hpp"
#include "tools/standin/content.hpp"
#include "tools/standin/sample.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kGame = "bench";
constexpr const char* kBuild = "1.0";
constexpr const char* kPrefix = "bench";
constexpr size_t kAtOnce = 8;

fs::path g_root;  // removed on failure too, so a failed run leaves no gigabytes behind

[[noreturn]] void fail(const std::string& what) {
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

// Generates one benchmark file; the run cannot go on without it.
void generate_file(const fs::path& path, uint64_t bytes, uint64_t seed) {
  if (!kvr::bench::generate_file(path, bytes, seed)) {
    fail(fmt::format("cannot write {}", path.string()));
  }
}

// One program to run: an argument vector (never a shell), its standard output to `out` when set.
struct Task {
  std::vector<std::string> argv;
  fs::path out;
};

pid_t spawn(const Task& t) {
  std::vector<char*> argv;
  for (const auto& a : t.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!t.out.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, t.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail(fmt::format("cannot start {}: {}", t.argv[0], std::strerror(rc)));
  return pid;
}

void check_exit(int status, const Task& t) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(fmt::format("{} failed (status {})", t.argv[0],
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
}

// Runs the tasks with at most `at_once` of them at a time; returns the wall time.
double run_all(const std::vector<Task>& tasks, size_t at_once) {
  const auto start = Clock::now();
  std::map<pid_t, size_t> running;
  size_t next = 0;
  while (next < tasks.size() || !running.empty()) {
    while (next < tasks.size() && running.size() < at_once) {
      running[spawn(tasks[next])] = next;
      ++next;
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      fail(fmt::format("waitpid: {}", std::strerror(errno)));
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    check_exit(status, tasks[it->second]);
    running.erase(it);
  }
  return seconds_since(start);
}

double run_one(std::vector<std::string> argv) { return run_all({Task{std::move(argv), {}}}, 1); }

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
  bool main_window_inactive() override { return false; }
  void show_notification(const std::string&, const std::string&) override {}
  void update_tray_status(bool) override {}
  void emit(const std::string& event, const kvr::json::Value& payload) override {
    if (event == "install-progress") {
      const std::string phase = payload["progress"]["phase"].get<std::string>();
      if (phases.empty() || phases.back().first != phase) {
        phases.emplace_back(phase, seconds_since(start));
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
// and writes "install-done {seconds}" or "{event} {payload}" to `result_fd`.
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
    result = desktop.final_event == "install-done"
                 ? fmt::format("install-done {:.3f}\n{} progress reports; phases began at {}",
                               seconds, desktop.reports, desktop.phase_starts())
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
    if (c == '"' || c == '\\' || c == '\n' || c == '\r') fail("unexpected character in a URL");
  }
  return "\"" + text + "\"";
}

struct Pipeline {
  double download = 0;
  double decode = 0;
  double hash = 0;
  size_t processes = 0;
  double total() const { return download + decode + hash; }
};

// The plain pipeline into `plain`: parts to plain/parts, files to plain/game.
Pipeline run_pipeline(const kvr::Manifest& manifest, const std::string& base_url,
                      const std::string& token, const fs::path& plain) {
  Pipeline r;
  const fs::path parts_dir = plain / "parts";
  const fs::path game_dir = plain / "game";
  kvr::create_dirs(parts_dir);
  kvr::create_dirs(game_dir);

  // One curl over a config file (the token stays off every command line), 8 transfers at once.
  const fs::path config = plain / "curl.config";
  std::string text = config_quoted("Authorization: Bearer " + token);
  text = "header = " + text + "\n";
  for (const auto& hash : unique_parts(manifest)) {
    text += fmt::format("url = {}\noutput = {}\n",
                        config_quoted(fmt::format("{}/downloads/{}/{}/{}", base_url, kGame, kBuild,
                                                  kvr::part_key(hash))),
                        config_quoted((parts_dir / (hash + ".zst")).string()));
  }
  {
    const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail(fmt::format("cannot create {}: {}", config.string(), std::strerror(errno)));
    const bool written = write_all(fd, text);
    if (::close(fd) != 0 || !written) fail(fmt::format("cannot write {}", config.string()));
  }
  r.download = run_one({"curl", "--silent", "--no-progress-meter", "--show-error", "--fail",
                        "--noproxy", "*", "--parallel", "--parallel-max", std::to_string(kAtOnce),
                        "--config", config.string()});
  r.processes += 1;

  // Each file from its parts in order, 8 files at once.
  std::vector<Task> decode;
  for (const auto& f : manifest.files) {
    const fs::path target = kvr::install_file_path(game_dir, f.path);
    kvr::create_dirs(target.parent_path());
    if (f.chunks.empty()) {
      kvr::write_atomic(target, "");
      continue;
    }
    Task t{{"zstd", "-dcq"}, target};
    for (const auto& c : f.chunks) t.argv.push_back((parts_dir / (c.hash + ".zst")).string());
    decode.push_back(std::move(t));
  }
  r.decode = run_all(decode, kAtOnce);
  r.processes += decode.size();

  // Every file hashed, in batches of about 64 MiB or 256 files, 8 batches at once.
  std::vector<Task> hash;
  std::vector<fs::path> outputs;
  uint64_t batch_bytes = 0;
  for (const auto& f : manifest.files) {
    if (hash.empty() || batch_bytes >= (64ull << 20) || hash.back().argv.size() >= 256 + 3) {
      outputs.push_back(plain / fmt::format("sums-{}.txt", outputs.size()));
      hash.push_back({{"openssl", "dgst", "-sha256"}, outputs.back()});
      batch_bytes = 0;
    }
    hash.back().argv.push_back(kvr::install_file_path(game_dir, f.path).string());
    batch_bytes += f.size;
  }
  r.hash = run_all(hash, kAtOnce);
  r.processes += hash.size();

  // The pipeline must have made the build: every file's hash as the manifest says.
  std::map<std::string, std::string> sums;  // path -> hash, from "SHA2-256(path)= hash"
  for (const auto& out : outputs) {
    std::istringstream lines(kvr::read_file(out));
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find('('), close = line.rfind(")= ");
      if (open == std::string::npos || close == std::string::npos) continue;
      sums[line.substr(open + 1, close - open - 1)] = line.substr(close + 3);
    }
  }
  for (const auto& f : manifest.files) {
    const std::string path = kvr::install_file_path(game_dir, f.path).string();
    if (sums[path] != f.sha256) fail(fmt::format("the pipeline made {} wrong", f.path));
  }
  return r;
}

// Hashes every installed file and compares it with the manifest.
void check_install(const fs::path& folder, const kvr::Manifest& manifest) {
  for (const auto& f : manifest.files) {
    const fs::path path = kvr::install_file_path(folder, f.path);
    if (kvr::sha256_hex(kvr::read_file(path)) != f.sha256) {
      fail(fmt::format("the job installed {} wrong", f.path));
    }
  }
}

int bench(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const fs::path root = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) /
                        fmt::format("kvr-bench-install-job-{}", ::getpid());
  const fs::path devtool = argc > 3 ? fs::path(argv[3]) : fs::path(KVR_DEVTOOL);
  if (mib == 0) fail("the build needs at least 1 MiB");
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
  for (const auto& hash : parts) part_bytes += fs::file_size(game_folder / kvr::part_key(hash));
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

  // The job's child is forked while this process has no other thread; the stand-in starts after.
  int url_pipe[2], result_pipe[2];
  if (::pipe(url_pipe) != 0 || ::pipe(result_pipe) != 0) fail("pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::close(url_pipe[1]);
    ::close(result_pipe[0]);
    job_child(url_pipe[0], result_pipe[1], content, release_key);
  }
  ::close(url_pipe[0]);
  ::close(result_pipe[1]);

  kvr::standin::Options options;
  options.content = content;
  options.download_token_seconds = 3600;
  kvr::standin::Standin standin(std::move(options));
  standin.start();
  const std::string base_url = standin.base_url();

  run_one({"sync"});
  write_all(url_pipe[1], base_url);
  ::close(url_pipe[1]);
  const std::string result = read_all(result_pipe[0]);
  ::close(result_pipe[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result.starts_with("install-done ")) {
    fail(fmt::format("the install job failed: {}", result));
  }
  const double job_seconds = std::strtod(result.c_str() + std::strlen("install-done "), nullptr);
  const double job_rss_mib = double(usage.ru_maxrss) / 1024;
  const double job_sync = run_one({"sync"});
  kvr::Settings settings;
  const kvr::Game game = catalogue_game(release_key);
  kvr::Product p = kvr::product();
  p.env_prefix = "KVRBENCH";
  check_install(kvr::game_install_dir(settings, game, p), manifest);
  fmt::print(
      "install job: {:.2f} s ({:.0f} MiB/s of files), peak RSS {:.1f} MiB; sync after {:.2f} s\n",
      job_seconds, double(made) / double(1 << 20) / job_seconds, job_rss_mib, job_sync);
  fmt::print("  {}\n", result.substr(result.find('\n') + 1));
  std::fflush(stdout);

  const std::string token = kvr::standin::TokenSigner(token_secret(content))
                                .download_token(kGame, kBuild, standin.now() + 3600);
  const Pipeline plain = run_pipeline(manifest, base_url, token, root / "plain");
  const double plain_sync = run_one({"sync"});
  fmt::print(
      "plain pipeline: curl (8 at once) {:.2f} s + zstd -d {:.2f} s + openssl dgst -sha256 "
      "{:.2f} s = {:.2f} s in {} processes; sync after {:.2f} s\n",
      plain.download, plain.decode, plain.hash, plain.total(), plain.processes, plain_sync);
  fmt::print("ratio job / plain pipeline: {:.2f} (each with its sync: {:.2f}); aim under 1.5\n",
             job_seconds / plain.total(), (job_seconds + job_sync) / (plain.total() + plain_sync));
  fmt::print("job peak RSS: {:.1f} MiB; aim under 256 MiB\n", job_rss_mib);

  standin.stop();
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const kvr::Error& e) {
    fail(fmt::format("{}", fmt::join(e.chain(), ": ")));
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
