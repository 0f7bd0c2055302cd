// The subcommands of kvr-devtool. Each takes the arguments after its name, writes its output to
// stdout and returns the exit status; errors are thrown as kvr::Error.
#pragma once

#include <string>
#include <vector>

namespace kvr::devtool {

using Args = std::vector<std::string>;

// A usage mistake: the message and the usage text go to stderr, exit status 2.
struct UsageError {
  std::string message;
};

int chunk(const Args& args);
int keygen(const Args& args);
int make_build(const Args& args);
int install(const Args& args);

}  // namespace kvr::devtool
