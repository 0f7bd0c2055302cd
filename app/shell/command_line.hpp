// What the launcher takes from its command line: the staging switch, the sign-in token file and
// the first deep link. Arguments are compared whole; a flag joined to its value is not one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/environment.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

struct CommandLine {
  std::optional<Environment> environment;  // staging when "--staging" is given, else none
  std::optional<std::string> token_file;   // the argument after the first "--token-file"
  std::optional<DeepLink> deep_link;       // the first argument the deep-link parser accepts
};

using DeepLinkParser = std::function<std::optional<DeepLink>(std::string_view)>;

// `args` holds every argument, the program path first. Arguments that are not valid UTF-8 are
// never taken as deep links.
CommandLine parse_command_line(const std::vector<std::string>& args,
                               const DeepLinkParser& parse_link);

}  // namespace kvr
