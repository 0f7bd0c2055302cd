// Times the checking phase in verify mode (every file hashed) over a generated install folder
// against 8 `openssl dgst -sha256` at once over its files, the two alternated over 5 rounds:
// hashing the files is the floor a check and repair can reach.
//
//   kvr-bench-check [MiB] [folder]     (default 1024 MiB in the temp folder)
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_run.hpp"
#include "core/install/install_run.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class NoParts : public kvr::PartSource {
 public:
  std::string fetch_part(const std::string&) override { std::abort(); }
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void generate(const fs::path& path, uint64_t bytes, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& v : block) v = gen();
    const uint64_t n = std::min<uint64_t>(bytes - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
  }
  if (!out.flush()) fail("cannot write " + path.string());
}

// A game-like folder: a few large files, many middling ones and a tail of small ones.
kvr::Manifest make_folder(const fs::path& dir, uint64_t mib) {
  kvr::Manifest m;
  m.build = "bench";
  std::vector<uint64_t> sizes;
  uint64_t left = mib << 20;
  for (uint64_t i = 0; left > 0; ++i) {
    const uint64_t want = i % 10 == 0 ? 64 << 20 : i % 10 < 6 ? 8 << 20 : 64 << 10;
    sizes.push_back(std::min(want, left));
    left -= sizes.back();
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    kvr::ManifestFile f;
    f.path = fmt::format("data/{:02}/file-{:04}.bin", i % 16, i);
    f.size = sizes[i];
    const fs::path place = kvr::install_file_path(dir, f.path);
    generate(place, f.size, i + 1);
    f.sha256 = kvr::file_sha256(place);
    m.files.push_back(std::move(f));
  }
  return m;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 8 `openssl dgst -sha256` at once, each over a list of files of about equal bytes.
double time_openssl(const fs::path& dir, const kvr::Manifest& m) {
  std::vector<uint64_t> sizes;
  for (const auto& f : m.files) sizes.push_back(f.size);
  const auto groups = kvr::bench::balanced_groups(sizes, 8);
  return kvr::bench::seconds_of([&] {
    kvr::bench::run_parallel(groups.size(), groups.size(), [&](size_t g) {
      kvr::bench::Argv args = {"openssl", "dgst", "-sha256"};
      for (size_t i : groups[g]) args.push_back(kvr::install_file_path(dir, m.files[i].path));
      kvr::bench::run_quiet(args);
    });
  });
}

double time_check(const fs::path& dir, const kvr::Manifest& m) {
  NoParts parts;
  kvr::ProgressCallback progress = [](kvr::InstallProgress) {};
  kvr::InstallControl control;
  const auto start = Clock::now();
  kvr::InstallRun run(dir, parts, progress, m, control, /*verify=*/true);
  kvr::check_files(run);
  const double s = seconds_since(start);
  if (run.matching_paths.size() != m.files.size()) fail("the check found a mismatch");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path dir = base / fmt::format("kvr-bench-check-{}", ::getpid());
  const kvr::Manifest m = make_folder(dir, mib);
  time_openssl(dir, m);  // warm the page cache for both

  // Alternated rounds, each side first in turn, so drift of the machine falls on both.
  std::vector<double> hash, check, ratio;
  for (int round = 0; round < 5; ++round) {
    if (round % 2 == 0) {
      hash.push_back(time_openssl(dir, m));
      check.push_back(time_check(dir, m));
    } else {
      check.push_back(time_check(dir, m));
      hash.push_back(time_openssl(dir, m));
    }
    ratio.push_back(check.back() / hash.back());
  }
  fs::remove_all(dir);

  const double gib = double(mib) / 1024;
  const auto h = kvr::bench::spread(hash), c = kvr::bench::spread(check),
             q = kvr::bench::spread(ratio);
  fmt::print("data: {} MiB in {} files, 5 rounds, {} cores; medians [min-max]\n", mib,
             m.files.size(), std::thread::hardware_concurrency());
  fmt::print("openssl dgst -sha256 x8: {:.3f} s [{:.3f}-{:.3f}]  {:.2f} GiB/s\n", h.median, h.min,
             h.max, gib / h.median);
  fmt::print("checking, verify mode:   {:.3f} s [{:.3f}-{:.3f}]  {:.2f} GiB/s\n", c.median, c.min,
             c.max, gib / c.median);
  fmt::print("ratio check / hash: {:.2f} [{:.2f}-{:.2f}]\n", q.median, q.min, q.max);
  return 0;
}
