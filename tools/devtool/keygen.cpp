// keygen OUT: a new Ed25519 private key written to OUT; its public key printed.
#include "core/error.hpp"
#include "tools/devtool/commands.hpp"

namespace kvr::devtool {

int keygen(const Args& args) {
  if (args.size() != 1) throw UsageError{"keygen takes one output file"};
  throw message_error("not built yet");
}

}  // namespace kvr::devtool
