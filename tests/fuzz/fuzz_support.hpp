// What every fuzz target shares: the input as text, a stop that libFuzzer reports as a finding
// when a property of ours does not hold, and the deep points a target exists to reach. Errors of
// ours (kvr::Error) are the expected answer to bad input; anything else escaping a target is a
// finding too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// A place past the parsers' refusals where a target checks its property. Run over its seeds with
// KVR_FUZZ_CHECK_SEEDS set (tests/fuzz/run.sh does, before fuzzing), a target whose seeds miss one
// of its deep points fails at exit, naming it: seeds that only reach the refusals fuzz nothing.
class DeepPoint {
 public:
  explicit DeepPoint(const char* name) : name_(name) { all().push_back(this); }
  void reached() { ++count_; }

 private:
  static std::vector<DeepPoint*>& all() {
    // Never destroyed: read at exit.
    static std::vector<DeepPoint*>* points = [] {
      std::atexit(check_all);
      return new std::vector<DeepPoint*>();
    }();
    return *points;
  }
  static void check_all() {
    if (!std::getenv("KVR_FUZZ_CHECK_SEEDS")) return;
    bool missed = false;
    for (const DeepPoint* p : all()) {
      std::fprintf(stderr, "deep point \"%s\": reached %lu times\n", p->name_,
                   static_cast<unsigned long>(p->count_));
      missed |= p->count_ == 0;
    }
    if (missed) std::_Exit(3);
  }

  const char* name_;
  uint64_t count_ = 0;
};

}  // namespace kvr::fuzz
