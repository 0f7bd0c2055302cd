// Times the launcher's chunker with SHA-256 of every chunk against `openssl dgst -sha256` over
// the same file: the hashing alone is the floor the scan of an old file can reach.
//
//   kvr-bench-chunk [MiB] [folder]     (default 1024 MiB in the temp folder)
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/install/fastcdc.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The fixed seed gives the same bytes for the same size, so runs chunk identical data. Only whole
// 1 MiB blocks are written, which fits because main passes a multiple of 1 MiB: 3 << 20 bytes
// takes three passes.
void generate(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& v : block) v = gen();
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
  // Stream errors stick, so this one test also catches a failed open or an earlier failed write.
  if (!out.flush()) {
    fmt::print(stderr, "cannot write {}\n", path.string());
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time includes starting the shell and openssl, which weighs more the smaller the file is.
double time_openssl(const fs::path& path) {
  const std::string cmd = fmt::format("openssl dgst -sha256 '{}' > /dev/null", path.string());
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "openssl dgst failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

// The clock starts before the chunker is built, so its setup counts too. `chunks` restarts at zero
// on each call and so holds one pass's count, not a sum over rounds.
double time_chunker(const fs::path& path, size_t& chunks) {
  const auto start = Clock::now();
  kvr::FileChunker chunker(path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  chunks = 0;
  while (auto piece = chunker.next()) {
    // Init resets the context, so one allocation serves every chunk.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, piece->bytes.data(), piece->bytes.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    ++chunks;
  }
  EVP_MD_CTX_free(ctx);
  return seconds_since(start);
}

// The same loop as time_chunker without the digests, so the gap between the two is roughly the
// cost of hashing.
double time_cut_only(const fs::path& path) {
  const auto start = Clock::now();
  kvr::FileChunker chunker(path);
  while (chunker.next()) {
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path file = dir / fmt::format("kvr-bench-chunk-{}.bin", ::getpid());
  generate(file, mib << 20);
  time_openssl(file);  // warm the page cache for both

  // Starts far above any real time, so the first round always replaces it.
  double best_hash = 1e9, best_chunk = 1e9, best_cut = 1e9;
  size_t chunks = 0;
  for (int round = 0; round < 3; ++round) {
    best_hash = std::min(best_hash, time_openssl(file));
    best_chunk = std::min(best_chunk, time_chunker(file, chunks));
    best_cut = std::min(best_cut, time_cut_only(file));
  }
  fs::remove(file);

  const double gib = double(mib) / 1024;
  fmt::print("data: {} MiB, {} chunks (best of 3 rounds)\n", mib, chunks);
  fmt::print("openssl dgst -sha256:       {:.3f} s  {:.2f} GiB/s\n", best_hash, gib / best_hash);
  fmt::print("chunker + SHA-256 per chunk: {:.3f} s  {:.2f} GiB/s\n", best_chunk, gib / best_chunk);
  fmt::print("chunker alone:               {:.3f} s  {:.2f} GiB/s\n", best_cut, gib / best_cut);
  // Divides the two best times, which may come from different rounds: 0.60 s over 0.50 s prints
  // 1.20, a fifth slower than hashing alone.
  fmt::print("ratio chunk+hash / hash: {:.2f}\n", best_chunk / best_hash);
  return 0;
}
