// Times kvr-devtool's install engine against the plain tools on the same generated build, the
// two sides alternated over several rounds, each side from a `sync` before it to the end of a
// `sync` after it:
// - a fresh install against 8 pipelines at once of `zstd -dc PARTS | tee FILE | openssl dgst
//   -sha256`, one per file;
// - a check of the intact install (`install --verify`) against 8 `openssl dgst -sha256` at once
//   over the same files;
// - an update changing 1% of the build's bytes in a few large files against its floor: copying
//   the changed files whole and hashing them, 8 at once.
// Prints medians with [min-max], the ratio ours / theirs pair by pair, and our peak RSS; for the
// update also the bytes it wrote (write_bytes, reaped children included) / the changed files' size.
//
//   kvr-bench-install [--only fresh|check|update]... [MiB] [rounds] [folder] [devtool]
//   (default all three, 2048 MiB, 3 rounds, the temp folder, the devtool built beside it)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_data.hpp"
#include "bench/bench_run.hpp"
#include "core/base/envelope.hpp"
#include "core/base/files.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"

namespace fs = std::filesystem;
using namespace kvr::bench;

namespace {

constexpr size_t kPlainWorkers = 8;

// Overwrites `blocks` scattered 64 KiB blocks of the file.
void change_file(const fs::path& path, uint64_t blocks, uint64_t seed) {
  const uint64_t size = fs::file_size(path);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  std::mt19937_64 gen(seed);
  const uint64_t block = 64 * 1024;
  std::string bytes(block, '\0');
  for (uint64_t b = 0; b < blocks; ++b) {
    for (auto& c : bytes) c = char(gen());
    f.seekp(std::streamoff(gen() % (size - block)));
    f.write(bytes.data(), std::streamsize(block));
  }
  if (!f.flush()) fail("cannot change " + path.string());
}

double gib(uint64_t bytes) { return double(bytes) / double(1ull << 30); }

std::string read_output(const Argv& args, const fs::path& capture) {
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  reap(spawn(args, -1, fd), args[0]);
  ::close(fd);
  return kvr::read_file(capture);
}

// 8 `openssl dgst -sha256` at once, each over a list of files of about equal bytes.
void hash_files(const std::vector<fs::path>& files) {
  std::vector<uint64_t> sizes;
  for (const auto& f : files) sizes.push_back(fs::file_size(f));
  const auto groups = balanced_groups(sizes, kPlainWorkers);
  run_parallel(groups.size(), groups.size(), [&](size_t g) {
    Argv args = {"openssl", "dgst", "-sha256"};
    for (size_t i : groups[g]) args.push_back(files[i].string());
    run_quiet(args);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> only;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only.insert(argv[++i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  for (const auto& name : only) {
    if (name != "fresh" && name != "check" && name != "update") fail("--only fresh|check|update");
  }
  const auto runs = [&](const char* name) { return only.empty() || only.contains(name); };
  argc = int(args.size());
  argv = args.data();
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path root = (argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path()) /
                        fmt::format("kvr-bench-install-{}", ::getpid());
  const std::string tool = argc > 4 ? argv[4] : KVR_DEVTOOL;
  fs::create_directories(root);

  // Three quarters of the bytes in 128 MiB files, the rest in files of 16 to 512 KiB.
  const fs::path v1 = root / "v1";
  const uint64_t total = mib << 20;
  const uint64_t large = 128ull << 20;
  std::vector<std::string> large_files;
  uint64_t made = 0;
  for (int i = 0; made + large <= total * 3 / 4; ++i, made += large) {
    large_files.push_back(fmt::format("data/pack{:02}.bin", i));
    if (!generate_file(v1 / large_files.back(), large, 1000 + i)) fail("cannot write v1");
  }
  std::mt19937_64 gen(7);
  for (int i = 0; made < total; ++i) {
    const uint64_t size = 16 * 1024 + gen() % (496 * 1024);
    if (!generate_file(v1 / fmt::format("assets/{:02}/file{:05}.dat", i % 50, i), size, 5000 + i)) {
      fail("cannot write v1");
    }
    made += size;
  }

  const fs::path capture = root / "capture";
  const fs::path key_pem = root / "key.pem";
  const std::string pub = read_output({tool, "keygen", key_pem.string()}, capture);
  const std::string key = pub.substr(0, pub.find('\n'));
  const fs::path out = root / "out";
  run_quiet({tool, "make-build", v1.string(), "b1", "bench", key_pem.string(), out.string()});
  const fs::path manifest_path = out / "manifests/b1.json";
  const kvr::Manifest manifest = kvr::open_signed_manifest(
      kvr::read_envelope(std::string_view(kvr::read_file(manifest_path))), "bench", key);
  fmt::print("build: {:.2f} GiB in {} files ({} of 128 MiB)\n", gib(made), manifest.files.size(),
             large_files.size());

  // Fresh install.
  const fs::path game = root / "game";
  const fs::path plain = root / "plain";
  const Argv install_b1 = {tool, "install", manifest_path.string(), key, "bench", game.string()};
  if (runs("fresh")) {
    const auto fresh = compare(
        rounds,
        [&](bool) {
          fs::remove_all(game);
          fs::remove_all(plain);
        },
        [&] { return run_quiet(install_b1); },
        [&] {
          run_parallel(manifest.files.size(), kPlainWorkers, [&](size_t i) {
            const kvr::ManifestFile& f = manifest.files[i];
            const fs::path dest = kvr::install_file_path(plain, f.path);
            fs::create_directories(dest.parent_path());
            Argv zstd = {"zstd", "-dcq"};
            for (const auto& c : f.chunks) zstd.push_back((out / kvr::part_key(c.hash)).string());
            run_pipeline({zstd, {"tee", dest.string()}, {"openssl", "dgst", "-sha256"}});
          });
        });
    print_comparison("fresh install", "zstd|tee|openssl x8", fresh, gib(made));
    fs::remove_all(plain);
  }

  // Check of the intact install.
  run_quiet(install_b1);
  if (runs("check")) {
    std::vector<fs::path> installed;
    for (const auto& f : manifest.files) installed.push_back(kvr::install_file_path(game, f.path));
    Argv verify = install_b1;
    verify.push_back("--verify");
    const auto check = compare(
        rounds, [](bool) {}, [&] { return run_quiet(verify); }, [&] { hash_files(installed); });
    print_comparison("check", "openssl dgst x8", check, gib(made));
  }
  if (!runs("update")) {
    fs::remove_all(root);
    return 0;
  }

  // An update changing 1% of the build's bytes, spread over up to four large files.
  const fs::path v2 = root / "v2";
  run_quiet({"cp", "-al", v1.string(), v2.string()});  // links; the changed files are copied
  const size_t spread_over = std::min<size_t>(4, large_files.size());
  const uint64_t blocks = std::max<uint64_t>(1, total / 100 / (64 * 1024) / spread_over);
  std::vector<fs::path> changed;
  for (size_t i = 0; i < spread_over; ++i) {
    const size_t at = i * large_files.size() / spread_over;
    const fs::path f = v2 / large_files[at];
    fs::remove(f);
    fs::copy_file(v1 / large_files[at], f);
    change_file(f, blocks, 77 + i);
    changed.push_back(f);
  }
  run_quiet({tool, "make-build", v2.string(), "b2", "bench", key_pem.string(), out.string(),
             "--previous", v1.string(), "b1"});
  fmt::print("update: {} scattered 64 KiB blocks in each of {} files ({:.2f}% of the build)\n",
             blocks, spread_over, 100.0 * double(blocks * spread_over * 64 * 1024) / double(made));
  const fs::path snapshot = root / "game-b1";
  fs::rename(game, snapshot);
  const fs::path floor = root / "floor";
  const Argv install_b2 = {tool, "install", (out / "manifests/b2.json").string(),
                           key,  "bench",   game.string()};
  uint64_t changed_bytes = 0;
  for (const auto& f : changed) changed_bytes += fs::file_size(f);
  std::vector<double> update_written;
  const auto update = compare(
      rounds,
      [&](bool) {
        fs::remove_all(game);
        fs::remove_all(floor);
        // A copy keeping the times, so the install record still matches the files. Made before
        // both sides, so both start from the same page cache: the kernel hands out memory just
        // freed much faster than memory it has not touched for a while, and a side that freed
        // its last output just before would get that for free.
        run_quiet({"cp", "-a", snapshot.string(), game.string()});
      },
      [&] {
        const uint64_t before = written_bytes();
        const long rss = run_quiet(install_b2);
        update_written.push_back(double(written_bytes() - before));
        return rss;
      },
      [&] {
        fs::create_directories(floor);
        run_parallel(changed.size(), kPlainWorkers, [&](size_t i) {
          const fs::path dest = floor / changed[i].filename();
          run_quiet({"cp", changed[i].string(), dest.string()});
          run_quiet({"openssl", "dgst", "-sha256", dest.string()});
        });
      });
  print_comparison("update", "cp+openssl of changed files", update, gib(changed_bytes));
  for (double& w : update_written) w /= double(changed_bytes);
  const Spread w = spread(update_written);
  fmt::print("  bytes written / changed files' size: {:.3f} [{:.3f}-{:.3f}]\n", w.median, w.min,
             w.max);

  fs::remove_all(root);
  return 0;
}
