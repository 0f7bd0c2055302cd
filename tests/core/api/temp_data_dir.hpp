// A data folder of the test's own through the product's DATA_DIR variable, so what the code
// under test logs stays out of the user's folders. The variable is put back afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/product.hpp"

namespace kvr::test {

class TempDataDir {
 public:
  explicit TempDataDir(const Product& p = product()) : var_(p.env_var("DATA_DIR")) {
    if (const char* old = std::getenv(var_.c_str())) saved_ = old;
    char tmpl[] = "/tmp/kvr-signin-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    ::setenv(var_.c_str(), (root_ / "data").c_str(), 1);
  }
  ~TempDataDir() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    if (saved_) {
      ::setenv(var_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(var_.c_str());
    }
  }
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  std::filesystem::path data() const { return root_ / "data"; }

 private:
  std::string var_;
  std::optional<std::string> saved_;
  std::filesystem::path root_;
};

}  // namespace kvr::test
