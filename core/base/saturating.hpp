// Byte counts that stop at the largest value instead of wrapping: a forged manifest can name
// sizes whose sum does not fit.
#pragma once

#include <cstdint>
#include <limits>

namespace kvr {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace kvr
