// The service environment the launcher talks to: production (the default) or staging.
#pragma once

#include <array>
#include <string_view>

#include "core/base/json.hpp"

namespace kvr {

enum class Environment { Production, Staging };

template <>
struct json::EnumNames<Environment> {
  static constexpr std::string_view name = "Environment";
  static constexpr std::array<std::string_view, 2> names = {"production", "staging"};
};

inline std::string_view environment_name(Environment e) { return json::enum_name(e); }

}  // namespace kvr
