// Points the launcher's data folder (and so its log) at a test's own folder for the test's life.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kvr::testing {

class ScopedDataDir {
 public:
  explicit ScopedDataDir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("KVR_DATA_DIR")) saved_ = old;
    ::setenv("KVR_DATA_DIR", dir.c_str(), 1);
  }
  ~ScopedDataDir() {
    if (saved_) {
      ::setenv("KVR_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("KVR_DATA_DIR");
    }
  }
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace kvr::testing
