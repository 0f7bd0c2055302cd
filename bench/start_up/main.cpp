// Times the launcher's start-up, from its exec to its library painted, against a bare WebKitGTK
// window of the same size (kvr-bench-bare-window) from its exec to its small page painted. Both
// run the same script at the end of their document (the launcher as its test page script): it
// waits for its page's mark (the library's search box or shelf card; the bare page's mount
// element) and, two animation frames later, when that frame has been drawn, prints the time. The
// launcher is signed in with a token of the stand-in its product description names, which this
// program starts when none answers there, and keeps one home of its own over the runs, where the
// first-run questions are answered already, so every counted run is a returning player's warm
// start (two warm-up runs of each side first). The sides alternate, A B
// then B A; medians with [min-max] and the ratio pair by pair are printed with the load average.
// Both sides run without WebKit's sandbox, as the window tests do.
//
// With --idle SECONDS each run then stays that long after its paint, and the memory of all its
// processes (the web processes included) is summed as PSS (/proc/PID/smaps_rollup), so pages
// that two of them share count once; the last run's processes are listed.
//
//   tests/support/with-display.sh dbus-run-session -- kvr-bench-start-up [--idle SECONDS]
//       [--launcher PATH] [rounds]
//   (default 9 rounds, 3 with --idle, the launcher built beside it: a development build made for
//   the stand-in's content, see test.sh; another launcher must be made for the same content)
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_run.hpp"
#include "core/base/crypto.hpp"
#include "core/base/files.hpp"
#include "core/local/settings.hpp"
#include "core/product/product.hpp"
#include "tools/standin/content.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace kvr::bench;

namespace {

constexpr int kWarmUps = 2;
constexpr auto kPaintLimit = std::chrono::seconds(30);

// Prints the time of the first frame drawn after `selector` matches, in ms since the epoch.
std::string painted_script(const std::string& selector) {
  return fmt::format(R"JS((() => {{
  const ready = () => document.querySelector({0});
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    console.log("kvr-bench painted " + (performance.timeOrigin + performance.now()).toFixed(1))));
  if (ready()) return report();
  const seen = new MutationObserver(() => {{
    if (!ready()) return;
    seen.disconnect();
    report();
  }});
  seen.observe(document.documentElement, {{ childList: true, subtree: true }});
}})();
)JS",
                     "\"" + selector + "\"");
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int port_of(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// The processes of a process group: name and PSS in KiB.
std::vector<std::pair<std::string, long>> group_pss(pid_t group) {
  std::vector<std::pair<std::string, long>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) != 3 ||
        pgrp != group) {
      continue;
    }
    std::ifstream rollup(entry.path() / "smaps_rollup");
    long pss = 0;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) pss = std::atol(line.c_str() + 4);
    }
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    out.emplace_back(comm, pss);
  }
  return out;
}

struct Run {
  double to_paint = 0;                             // seconds from exec
  std::vector<std::pair<std::string, long>> idle;  // with --idle: the processes' PSS in KiB
};

// Starts argv in a process group of its own with `env`, its errors (where the page's console
// goes) to a pipe and its output to `output`; waits for the painted line, then `idle` longer when
// that is set and takes the group's memory, and ends the whole group (the web processes
// included) before it returns.
Run run_to_paint(const Argv& args, const std::vector<std::string>& env, const fs::path& output,
                 std::optional<std::chrono::seconds> idle = std::nullopt) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot open " + output.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const double start = now_ms();
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  ::close(out);
  if (rc != 0) fail(fmt::format("cannot start {}", args[0]));

  std::optional<double> painted;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kPaintLimit;
  const std::string mark = "kvr-bench painted ";
  while (!painted && std::chrono::steady_clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
    if (const size_t at = text.find(mark); at != std::string::npos) {
      const size_t end = text.find('\n', at);
      if (end != std::string::npos) painted = std::atof(text.c_str() + at + mark.size());
    }
  }
  Run run;
  if (painted) run.to_paint = (*painted - start) / 1000;
  if (painted && idle) {
    std::this_thread::sleep_for(*idle);
    run.idle = group_pss(pid);
  }
  ::kill(-pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The group ends with its web processes; a later start must not meet this one.
  for (int i = 0; i < 500 && ::kill(-pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
  ::close(err[0]);
  if (!painted) {
    fail(fmt::format("{} painted nothing within {} s; its errors:\n{}", args[0],
                     kPaintLimit.count(), text));
  }
  return run;
}

double pss_mib(const Run& run) {
  long kib = 0;
  for (const auto& [name, pss] : run.idle) kib += pss;
  return double(kib) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::chrono::seconds> idle;
  std::string launcher_path = KVR_LAUNCHER;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--idle" && i + 1 < argc) {
      idle = std::chrono::seconds(std::max(0, std::atoi(argv[++i])));
    } else if (std::string_view(argv[i]) == "--launcher" && i + 1 < argc) {
      launcher_path = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  const int rounds = args.size() > 1 ? std::max(1, std::atoi(args[1])) : idle ? 3 : 9;
  if (std::getenv("DISPLAY") == nullptr) fail("no display: run it inside with-display.sh");
  const fs::path root =
      fs::temp_directory_path() / fmt::format("kvr-bench-start-up-{}", ::getpid());
  fs::create_directories(root / "home");

  // The stand-in the launcher's product description names: the one serving there, or ours.
  const std::string api = KVR_STANDIN_API;
  const fs::path content = KVR_STANDIN_CONTENT;
  std::unique_ptr<kvr::standin::Standin> standin;
  if (!answers(port_of(api))) {
    kvr::standin::Options options;
    options.content = content;
    options.port = port_of(api);
    standin = std::make_unique<kvr::standin::Standin>(std::move(options));
    standin->start();
  }
  std::string secret = kvr::read_file(kvr::standin::token_secret_path(content));
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  const fs::path token = root / "token";
  kvr::write_atomic(token,
                    kvr::standin::TokenSigner(kvr::base64url_decode(secret)).sign_in_token("dev"));

  const fs::path launcher_script = root / "launcher.js";
  const fs::path bare_script = root / "bare.js";
  kvr::write_atomic(launcher_script, painted_script("#lib-search, .shelf-card"));
  kvr::write_atomic(bare_script, painted_script("#app"));

  const kvr::Product& p = kvr::product();
  // A returning player's settings: the folder question was answered on an earlier start.
  ::setenv(p.env_var("DATA_DIR").c_str(), (root / "home/data").c_str(), 1);
  kvr::Settings settings;
  settings.folders_chosen = true;
  kvr::write_settings(settings, p);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const fs::path home = root / "home";
  for (const std::string& e :
       {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "share").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        p.env_var("DATA_DIR") + "=" + (home / "data").string(),
        p.env_var("TOKEN_FILE") + "=" + token.string(),
        "KVR_TEST_PAGE_SCRIPT=" + launcher_script.string(),
        std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1")}) {
    env.push_back(e);
  }
  const Argv launcher = {launcher_path};
  const Argv bare = {KVR_BARE_WINDOW, bare_script.string()};
  const fs::path output = root / "output.log";

  for (int i = 0; i < kWarmUps; ++i) {
    run_to_paint(launcher, env, output);
    run_to_paint(bare, env, output);
  }
  std::vector<double> ours, theirs, ratios, ours_pss, theirs_pss, pss_ratios;
  Run last_ours, last_theirs;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        last_ours = run_to_paint(launcher, env, output, idle);
        ours.push_back(last_ours.to_paint);
        ours_pss.push_back(pss_mib(last_ours));
      } else {
        last_theirs = run_to_paint(bare, env, output, idle);
        theirs.push_back(last_theirs.to_paint);
        theirs_pss.push_back(pss_mib(last_theirs));
      }
    }
    ratios.push_back(ours.back() / theirs.back());
    if (idle) pss_ratios.push_back(ours_pss.back() / theirs_pss.back());
  }
  const Spread o = spread(ours), t = spread(theirs), q = spread(ratios);
  fmt::print(
      "start-up, exec to painted: launcher's library {:.3f} s [{:.3f}-{:.3f}]; bare WebKitGTK "
      "window {:.3f} s [{:.3f}-{:.3f}]; ratio {:.2f} [{:.2f}-{:.2f}] ({} rounds; load average "
      "{})\n",
      o.median, o.min, o.max, t.median, t.min, t.max, q.median, q.min, q.max, rounds,
      load_average());
  if (idle) {
    const Spread om = spread(ours_pss), tm = spread(theirs_pss), qm = spread(pss_ratios);
    fmt::print(
        "idle memory, all processes, PSS {} s after the paint: launcher {:.1f} MiB "
        "[{:.1f}-{:.1f}]; "
        "bare window {:.1f} MiB [{:.1f}-{:.1f}]; ratio {:.3f} [{:.3f}-{:.3f}]\n",
        idle->count(), om.median, om.min, om.max, tm.median, tm.min, tm.max, qm.median, qm.min,
        qm.max);
    for (const auto& [who, run] :
         {std::pair{"launcher", &last_ours}, {"bare window", &last_theirs}}) {
      std::vector<std::string> parts;
      for (const auto& [name, pss] : run->idle)
        parts.push_back(fmt::format("{} {:.1f}", name, double(pss) / 1024));
      fmt::print("  {} (last run, MiB): {}\n", who, fmt::join(parts, ", "));
    }
  }
  if (standin) standin->stop();
  fs::remove_all(root);
  return 0;
}
