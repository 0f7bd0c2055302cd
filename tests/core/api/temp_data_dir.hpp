// A fresh data folder of the test's own, so what the code under test writes or logs stays out of
// the user's folders. Removed, and the data folder variable put back, at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "tests/core/install/scoped_data_dir.hpp"

namespace kvr::test {

class TempDataDir {
 public:
  TempDataDir() : root_(make_root()), scoped_(root_ / "data") {}
  ~TempDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  std::filesystem::path data() const { return root_ / "data"; }

 private:
  static std::filesystem::path make_root() {
    char tmpl[] = "/tmp/kvr-signin-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  std::filesystem::path root_;
  kvr::testing::ScopedDataDir scoped_;
};

}  // namespace kvr::test
