// The order of launcher versions that decides whether the feed offers an update: semantic
// versions, compared by major, minor and patch, then the pre-release part (a version without one
// ranks above the same version with one), then the build part. Unlike `version_older`, which
// reads runs of digits, this puts 1.2.0-beta2 below 1.2.0.
#pragma once

#include <string_view>

namespace kvr {

// Negative, zero or positive as `a` is lower than, equal to or higher than `b`. Throws a plain
// message naming the text when either is no semantic version.
int compare_versions(std::string_view a, std::string_view b);

// True when `offered` is strictly later than `running`.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace kvr
