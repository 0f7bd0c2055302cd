/*
 * Reads the arguments in two passes, one for the flags and one for the first deep link.
 */
#include "app/shell/command_line.hpp"

#include "core/base/json.hpp"

namespace kvr {

CommandLine parse_command_line(const std::vector<std::string>& args,
                               const DeepLinkParser& parse_link) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--staging") line.environment = Environment::Staging;
    // As the last argument the flag has no value after it, so the bounds check leaves the token
    // file unset.
    if (args[i] == "--token-file" && !line.token_file && i + 1 < args.size()) {
      line.token_file = args[i + 1];
    }
  }
  if (parse_link) {
    for (const auto& arg : args) {
      if (!json::valid_utf8(arg)) continue;
      if (auto link = parse_link(arg)) {
        line.deep_link = std::move(link);
        break;
      }
    }
  }
  return line;
}

}  // namespace kvr
