// The text of the kvr::Error a call throws, or "" when it throws none: for tests that compare the
// exact sentence of a refusal.
#pragma once

#include <functional>
#include <string>

#include "core/base/error.hpp"

namespace kvr::test {

inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

}  // namespace kvr::test
