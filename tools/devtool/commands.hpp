// The subcommands of kvr-devtool. Each takes the arguments after its name, writes its output to
// stdout and returns the exit status; errors are thrown as kvr::Error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/crypto.hpp"

namespace kvr::devtool {

using Args = std::vector<std::string>;

// A usage mistake: the message and the usage text go to stderr, exit status 2.
struct UsageError {
  std::string message;
};

// Reads the next word, the value of the option being handled.
using OptionValue = std::function<std::string()>;

// Hands each word that starts with "--" to `option`, which takes its values through `value` and
// returns false for an option it does not know; returns the other words in order. Throws
// UsageError "{option} needs a value" and "unknown option {option}".
std::vector<std::string> parse_options(
    const Args& args,
    const std::function<bool(const std::string& option, const OptionValue& value)>& option);

// A new Ed25519 private key written to `out` (PEM, mode 0600); refuses to replace any file.
Ed25519SigningKey write_new_key(const std::string& out);

int chunk(const Args& args);
int keygen(const Args& args);
int make_build(const Args& args);
int install(const Args& args);
int update_keygen(const Args& args);
int sign_update(const Args& args);

}  // namespace kvr::devtool
