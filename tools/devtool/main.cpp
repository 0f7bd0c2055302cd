// kvr-devtool: small jobs for the studio's developers around the launcher's formats.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "core/base/error.hpp"
#include "tools/devtool/commands.hpp"

namespace {

using kvr::devtool::Args;

struct Command {
  std::string_view name;
  // Follows "usage: kvr-devtool " after a mistake and two spaces in the full list, so it starts
  // with the command's own name.
  std::string_view usage;
  int (*run)(const Args&);
};

// Adding a command takes an entry here and a declaration in commands.hpp; lookup and both usage
// texts read this table.
constexpr Command kCommands[] = {
    {"chunk", "chunk FILE         print each chunk of FILE: offset length sha256",
     kvr::devtool::chunk},
    {"keygen", "keygen OUT         write a new Ed25519 private key, print its public key",
     kvr::devtool::keygen},
    {"make-build",
     "make-build FOLDER BUILD PREFIX KEY OUT [--previous FOLDER BUILD] [--level N] [--kid TEXT]\n"
     "                     build parts, patches and a signed manifest; print its SHA-256",
     kvr::devtool::make_build},
    {"install",
     "install MANIFEST PUBLIC_KEY PREFIX FOLDER [--parts DIR] [--verify] [--limit BYTES]\n"
     "                     install FOLDER from a signed manifest and the parts beside it",
     kvr::devtool::install},
    {"update-keygen",
     "update-keygen OUT  write a new launcher update key, print its public key text",
     kvr::devtool::update_keygen},
    {"sign-update",
     "sign-update KEY PACKAGE VERSION URL [--notes TEXT] [--prehashed]\n"
     "                     write PACKAGE.sig and print the update feed offering it",
     kvr::devtool::sign_update},
};

void print_usage(std::FILE* to) {
  fmt::print(to, "usage: kvr-devtool COMMAND [ARGS]\n\ncommands:\n");
  for (const Command& c : kCommands) fmt::print(to, "  {}\n", c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return 2;
  }
  const std::string_view name = argv[1];
  // Help that was asked for goes to stdout with status 0; the same text after a mistake goes to
  // stderr with status 2.
  if (name == "help" || name == "--help" || name == "-h") {
    print_usage(stdout);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    try {
      // The words from argv[2] on; with none, both pointers are equal and the command gets an
      // empty list.
      return c.run(Args(argv + 2, argv + argc));
    } catch (const kvr::devtool::UsageError& e) {
      fmt::print(stderr, "kvr-devtool: {}\nusage: kvr-devtool {}\n", e.message, c.usage);
      return 2;
    } catch (const kvr::Error& e) {
      // Status 1 marks a failure of the work itself, so scripts can tell it from a usage mistake.
      // install prints its own kvr::Error and returns 1 without coming here.
      fmt::print(stderr, "kvr-devtool {}: {}\n", name, fmt::join(e.chain(), ": "));
      return 1;
    }
  }
  fmt::print(stderr, "kvr-devtool: unknown command `{}`\n", name);
  print_usage(stderr);
  return 2;
}
