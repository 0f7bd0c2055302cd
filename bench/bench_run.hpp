// Running the two sides of a benchmark fairly: commands started without a shell, a few of them
// at once, pipelines of them, a `sync` around each side, and rounds summed up as medians with
// their spread.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvr::bench {

using Argv = std::vector<std::string>;

[[noreturn]] inline void fail(const std::string& what) {
  fmt::print(stderr, "bench: {}\n", what);
  std::exit(1);
}

// This process's write_bytes: what it and its reaped children caused to be written to storage.
inline uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "write_bytes:") return value;
  }
  fail("cannot read write_bytes from /proc/self/io");
}

// Starts argv with the given standard input and output (-1 leaves them as they are).
inline pid_t spawn(const Argv& args, int in_fd = -1, int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail(fmt::format("cannot start {}", args[0]));
  return pid;
}

// Waits for pid; fails the benchmark when it did not exit with 0. Returns its peak RSS in KiB.
inline long reap(pid_t pid, const std::string& what) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(fmt::format("{} failed", what));
  return usage.ru_maxrss;
}

inline int open_null() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("open /dev/null");
  return fd;
}

// Runs argv to its end with its output thrown away; returns its peak RSS in KiB.
inline long run_quiet(const Argv& args) {
  const int null = open_null();
  const pid_t pid = spawn(args, -1, null);
  ::close(null);
  return reap(pid, args[0]);
}

// Runs the stages as one pipeline, the first reading nothing special and the last writing to
// /dev/null, and waits for all of them.
inline void run_pipeline(const std::vector<Argv>& stages) {
  std::vector<pid_t> pids;
  int in = -1;
  for (size_t i = 0; i < stages.size(); ++i) {
    int out = -1;
    int next_in = -1;
    if (i + 1 < stages.size()) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
      next_in = fds[0];
      out = fds[1];
    } else {
      out = open_null();
    }
    pids.push_back(spawn(stages[i], in, out));
    if (in >= 0) ::close(in);
    ::close(out);
    in = next_in;
  }
  for (size_t i = 0; i < pids.size(); ++i) reap(pids[i], stages[i][0]);
}

// Calls job(i) for every i below n on `workers` threads at once, each taking the next i.
inline void run_parallel(size_t n, size_t workers, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < std::min(workers, n); ++w) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) job(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Splits items with the given weights into `groups` lists of about equal weight (largest first).
inline std::vector<std::vector<size_t>> balanced_groups(const std::vector<uint64_t>& weights,
                                                        size_t groups) {
  std::vector<size_t> order(weights.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return weights[a] > weights[b]; });
  std::vector<std::vector<size_t>> out(groups);
  std::vector<uint64_t> load(groups, 0);
  for (size_t i : order) {
    const size_t g = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    out[g].push_back(i);
    load[g] += weights[i];
  }
  std::erase_if(out, [](const auto& g) { return g.empty(); });
  return out;
}

inline void sync_all() { run_quiet({"sync"}); }

// CPU seconds (user and system) of this process's reaped children so far.
inline double children_cpu_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) fail("getrusage");
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// One comparison: `ours` against `theirs`, alternated over `rounds`, each side's time taken from
// a `sync` before it (untimed) to the end of a `sync` after it. `prepare` runs untimed before
// each side (ours = true) to reset the data it works on. A side's CPU seconds are those of the
// commands it ran (the children it reaped), its `sync` included.
struct Comparison {
  std::vector<double> ours, theirs, ratios;
  std::vector<double> ours_cpu, theirs_cpu, cpu_ratios;
  std::vector<long> ours_rss_kib;
};

inline Comparison compare(int rounds, const std::function<void(bool ours)>& prepare,
                          const std::function<long()>& ours, const std::function<void()>& theirs) {
  Comparison c;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so drift of the machine falls on both.
    for (int k = 0; k < 2; ++k) {
      const bool our_turn = (r + k) % 2 == 0;
      prepare(our_turn);
      sync_all();
      const double cpu_before = children_cpu_seconds();
      if (our_turn) {
        long rss = 0;
        c.ours.push_back(seconds_of([&] {
          rss = ours();
          sync_all();
        }));
        c.ours_rss_kib.push_back(rss);
        c.ours_cpu.push_back(children_cpu_seconds() - cpu_before);
      } else {
        c.theirs.push_back(seconds_of([&] {
          theirs();
          sync_all();
        }));
        c.theirs_cpu.push_back(children_cpu_seconds() - cpu_before);
      }
    }
    c.ratios.push_back(c.ours.back() / c.theirs.back());
    c.cpu_ratios.push_back(c.ours_cpu.back() / c.theirs_cpu.back());
  }
  return c;
}

inline void print_comparison(const std::string& name, const std::string& theirs_name,
                             const Comparison& c, double gib) {
  const Spread o = spread(c.ours), t = spread(c.theirs), q = spread(c.ratios);
  long rss = 0;
  for (long r : c.ours_rss_kib) rss = std::max(rss, r);
  fmt::print(
      "{}: ours {:.2f} s [{:.2f}-{:.2f}] {:.2f} GiB/s; {} {:.2f} s [{:.2f}-{:.2f}]; "
      "ratio {:.2f} [{:.2f}-{:.2f}]; peak RSS {:.0f} MiB ({} rounds, {} cores)\n",
      name, o.median, o.min, o.max, gib / o.median, theirs_name, t.median, t.min, t.max, q.median,
      q.min, q.max, double(rss) / 1024, c.ratios.size(), std::thread::hardware_concurrency());
  const Spread oc = spread(c.ours_cpu), tc = spread(c.theirs_cpu), qc = spread(c.cpu_ratios);
  fmt::print(
      "  CPU: ours {:.2f} s [{:.2f}-{:.2f}]; {} {:.2f} s [{:.2f}-{:.2f}]; ratio {:.2f} "
      "[{:.2f}-{:.2f}]\n",
      oc.median, oc.min, oc.max, theirs_name, tc.median, tc.min, tc.max, qc.median, qc.min, qc.max);
  std::fflush(stdout);
}

}  // namespace kvr::bench
