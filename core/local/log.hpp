// The launcher's log: "launcher.log" in the data folder, one "[unix seconds] message" line per
// event, moved to "launcher.log.old" once it grows past 512 KiB.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/product/product.hpp"

namespace kvr {

// A log strictly larger than this is rotated before the next line.
inline constexpr uint64_t kLogRotateBytes = 524288;

// Appends one line; a log that cannot be written is simply not written. Never fails.
void append_log(std::string_view message, const Product& p = product());

}  // namespace kvr
