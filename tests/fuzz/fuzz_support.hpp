// What every fuzz target shares: the input as text, and a stop that libFuzzer reports as a
// finding when a property of ours does not hold. Errors of ours (kvr::Error) are the expected
// answer to bad input; anything else escaping a target is a finding too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) finding(what);
}

// A folder of this process's own, made on first use and removed at exit; the launcher's data
// folder (and so its log) points into it.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvr-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) finding("no scratch folder");
    ::setenv("KVR_DATA_DIR", (std::filesystem::path(pattern) / "data").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace kvr::fuzz
