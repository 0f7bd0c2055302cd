// keygen OUT: a new Ed25519 private key written to OUT (PEM, mode 0600); its public key printed
// in the product's form, standard base64 with padding.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "tools/devtool/commands.hpp"

namespace kvr::devtool {

Ed25519SigningKey write_new_key(const std::string& out) {
  // A release key written over by mistake cannot be recovered.
  struct stat st;
  if (::lstat(out.c_str(), &st) == 0) {
    throw message_error(fmt::format("{} already exists; not replacing a key", out));
  }
  Ed25519SigningKey key = Ed25519SigningKey::generate();
  key.write_pem(out);
  return key;
}

int keygen(const Args& args) {
  if (args.size() != 1) throw UsageError{"keygen takes one output file"};
  const Ed25519SigningKey key = write_new_key(args[0]);
  const Ed25519PublicKey pub = key.public_key();
  fmt::print("{}\n", base64_encode(std::string(pub.begin(), pub.end())));
  std::fflush(stdout);
  return 0;
}

}  // namespace kvr::devtool
