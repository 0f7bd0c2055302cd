/*
 * Splits a subcommand's words into options and positional arguments in one pass, with each
 * option's handler pulling its values from the same cursor.
 */
#include "tools/devtool/commands.hpp"

#include <fmt/format.h>

namespace kvr::devtool {

std::vector<std::string> parse_options(
    const Args& args,
    const std::function<bool(const std::string& option, const OptionValue& value)>& option) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      positional.push_back(a);
      continue;
    }
    const OptionValue value = [&] {
      if (i + 1 >= args.size()) throw UsageError{fmt::format("{} needs a value", a)};
      // Advances the loop's own index, so a value is not handled again as a word, even one
      // starting with "--".
      return args[++i];
    };
    if (!option(a, value)) throw UsageError{fmt::format("unknown option {}", a)};
  }
  return positional;
}

}  // namespace kvr::devtool
