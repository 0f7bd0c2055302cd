// Generated game files for the benchmarks, the same in every program so figures compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kvr::bench {

// Bytes that are half random and half text, so parts compress to about 60%. False when the file
// could not be written.
inline bool generate_file(const std::filesystem::path& path, uint64_t bytes, uint64_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  std::string block(64 * 1024, '\0');
  for (uint64_t written = 0; written < bytes;) {
    const bool random = (gen() & 1) != 0;
    for (size_t i = 0; i < block.size(); i += 8) {
      const uint64_t v = random ? gen() : 0x2065756c6176ULL + (i % 977);
      std::memcpy(block.data() + i, &v, 8);
    }
    const size_t n = size_t(std::min<uint64_t>(block.size(), bytes - written));
    out.write(block.data(), std::streamsize(n));
    written += n;
  }
  return bool(out.flush());
}

}  // namespace kvr::bench
