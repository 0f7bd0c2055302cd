// Times a whole install with kvr-devtool against the plain pipeline on the same parts: `zstd -d`
// of every part into its file, then `openssl dgst -sha256` of every file. Also times an update
// that changes about 1% of the bytes of the large files, and reports the install's peak RSS.
//
//   kvr-bench-install [MiB] [folder]     (default 2048 MiB in the temp folder)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data.hpp"
#include "core/envelope.hpp"
#include "core/files.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  std::string out;
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "kvr-bench-install: {}\n", what);
  std::exit(1);
}

// Runs argv (no shell) with stdout to `out_path` ("" keeps a capture file of our own) and
// returns its time and peak RSS.
Run run(const std::vector<std::string>& args, const fs::path& out_path = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const fs::path capture =
      out_path.empty() ? fs::temp_directory_path() / fmt::format("kvr-bench-out-{}", ::getpid())
                       : out_path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fail(fmt::format("cannot start {}", args[0]));
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) fail("wait4");
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.max_rss_kib = usage.ru_maxrss;
  if (out_path.empty()) {
    r.out = kvr::read_file(capture);
    fs::remove(capture);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(fmt::format("{} failed: {}", args[0], r.out));
  }
  return r;
}

// Generates one benchmark file; the run cannot go on without it.
void generate_file(const fs::path& path, uint64_t bytes, uint64_t seed) {
  if (!kvr::bench::generate_file(path, bytes, seed)) {
    fail(fmt::format("cannot write {}", path.string()));
  }
}

// Overwrites about `fraction` of the file in scattered 64 KiB blocks.
void change_file(const fs::path& path, double fraction, uint64_t seed) {
  const uint64_t size = fs::file_size(path);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  std::mt19937_64 gen(seed);
  const uint64_t block = 64 * 1024;
  const uint64_t blocks = std::max<uint64_t>(1, uint64_t(double(size) * fraction / double(block)));
  std::string bytes(block, '\0');
  for (uint64_t b = 0; b < blocks; ++b) {
    for (auto& c : bytes) c = char(gen());
    f.seekp(std::streamoff(gen() % (size - block)));
    f.write(bytes.data(), std::streamsize(block));
  }
}

double gib(uint64_t bytes) { return double(bytes) / double(1ull << 30); }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const fs::path root = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) /
                        fmt::format("kvr-bench-install-{}", ::getpid());
  const std::string tool = KVR_DEVTOOL;
  fs::create_directories(root);

  // Three quarters of the bytes in 128 MiB files, the rest in files of 16 to 512 KiB.
  const fs::path v1 = root / "v1";
  const uint64_t total = mib << 20;
  const uint64_t large = 128ull << 20;
  std::vector<std::string> large_files;
  uint64_t made = 0;
  for (int i = 0; made + large <= total * 3 / 4; ++i, made += large) {
    large_files.push_back(fmt::format("data/pack{:02}.bin", i));
    generate_file(v1 / large_files.back(), large, 1000 + i);
  }
  std::mt19937_64 gen(7);
  for (int i = 0; made < total; ++i) {
    const uint64_t size = 16 * 1024 + gen() % (496 * 1024);
    generate_file(v1 / fmt::format("assets/{:02}/file{:05}.dat", i % 50, i), size, 5000 + i);
    made += size;
  }

  const std::string pub = run({tool, "keygen", (root / "key.pem").string()}).out;
  const std::string key = pub.substr(0, pub.find('\n'));
  const fs::path out = root / "out";
  const Run build = run(
      {tool, "make-build", v1.string(), "b1", "bench", (root / "key.pem").string(), out.string()});
  const fs::path manifest_path = out / "manifests/b1.json";
  const std::string manifest_text = kvr::read_file(manifest_path);
  const kvr::Manifest manifest =
      kvr::open_signed_manifest(kvr::read_envelope(std::string_view(manifest_text)), "bench", key);
  fmt::print("build: {:.2f} GiB in {} files ({} large), made in {:.1f} s\n", gib(made),
             manifest.files.size(), large_files.size(), build.seconds);

  // The plain pipeline on the same parts: every part decoded to a file of its own by `zstd -d`,
  // then every decoded file hashed by `openssl dgst -sha256`; a few processes, each over many
  // files, so that starting processes does not count.
  const fs::path plain = root / "plain";
  fs::create_directories(plain);
  std::vector<std::string> parts;
  for (const auto& entry : fs::recursive_directory_iterator(out / "chunks")) {
    if (entry.is_regular_file()) parts.push_back(entry.path().string());
  }
  const auto in_batches = [](std::vector<std::string> head, const std::vector<std::string>& all) {
    double seconds = 0;
    for (size_t at = 0; at < all.size(); at += 1000) {
      std::vector<std::string> args = head;
      args.insert(args.end(), all.begin() + long(at),
                  all.begin() + long(std::min(all.size(), at + 1000)));
      seconds += run(args).seconds;
    }
    return seconds;
  };
  const double decode = in_batches({"zstd", "-dqf", "--output-dir-flat", plain.string()}, parts);
  std::vector<std::string> decoded;
  for (const auto& entry : fs::directory_iterator(plain)) decoded.push_back(entry.path().string());
  const double hash_seconds = in_batches({"openssl", "dgst", "-sha256"}, decoded);
  const double pipeline = decode + hash_seconds;
  const double sync = run({"sync"}).seconds;
  fmt::print(
      "plain pipeline: zstd -d {:.2f} s + openssl dgst -sha256 {:.2f} s = {:.2f} s, "
      "then sync {:.2f} s\n",
      decode, hash_seconds, pipeline, sync);

  const fs::path game = root / "game";
  const Run fresh = run({tool, "install", manifest_path.string(), key, "bench", game.string()});
  fmt::print("kvr-devtool install: {:.2f} s, peak RSS {:.1f} MiB\n", fresh.seconds,
             double(fresh.max_rss_kib) / 1024);
  fmt::print("ratio install / plain pipeline: {:.2f} (with its sync: {:.2f})\n",
             fresh.seconds / pipeline, fresh.seconds / (pipeline + sync));

  // An update of a quarter of the large files with 1% of their bytes each, by patch.
  const fs::path v2 = root / "v2";
  run({"cp", "-a", "--reflink=auto", v1.string(), v2.string()});
  uint64_t changed = 0;
  for (size_t i = 0; i < large_files.size(); i += 4) {
    change_file(v2 / large_files[i], 0.01, 77 + i);
    ++changed;
  }
  const Run build2 =
      run({tool, "make-build", v2.string(), "b2", "bench", (root / "key.pem").string(),
           out.string(), "--previous", v1.string(), "b1"});
  run({"sync"});
  const Run update =
      run({tool, "install", (out / "manifests/b2.json").string(), key, "bench", game.string()});
  const std::string last = update.out.substr(update.out.rfind("installed"));
  fmt::print(
      "update of {} large files (1% of each changed, patches made in {:.1f} s): {:.2f} s, "
      "peak RSS {:.1f} MiB\n  {}",
      changed, build2.seconds, update.seconds, double(update.max_rss_kib) / 1024, last);
  fmt::print("ratio update / fresh install: {:.2f}\n", update.seconds / fresh.seconds);

  fs::remove_all(root);
  return 0;
}
