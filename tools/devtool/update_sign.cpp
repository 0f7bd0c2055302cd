// update-keygen OUT: a new update signing key (PEM, mode 0600); prints the public key text the
// product description carries as `updaterPublicKey`.
// sign-update KEY PACKAGE VERSION URL [--notes TEXT] [--prehashed]: writes PACKAGE.sig and prints
// the feed document that offers PACKAGE at URL as VERSION. The file name signed is the last
// segment of URL, which must match PACKAGE's.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/self_update/feed.hpp"
#include "core/self_update/signature.hpp"
#include "core/self_update/version.hpp"
#include "tools/devtool/commands.hpp"

namespace kvr::devtool {

int update_keygen(const Args& args) {
  if (args.size() != 1) throw UsageError{"update-keygen takes one output file"};
  const Ed25519SigningKey key = write_new_key(args[0]);
  fmt::print("{}\n", format_update_key(update_key_of(key)));
  std::fflush(stdout);
  return 0;
}

int sign_update(const Args& args) {
  std::optional<std::string> notes;
  bool prehashed = false;
  std::vector<std::string> words =
      parse_options(args, [&](const std::string& option, const OptionValue& value) {
        if (option == "--notes") {
          notes = value();
        } else if (option == "--prehashed") {
          prehashed = true;
        } else {
          return false;
        }
        return true;
      });
  if (words.size() != 4) throw UsageError{"sign-update takes KEY PACKAGE VERSION URL"};
  const std::filesystem::path package_path = words[1];
  const std::string& version = words[2];
  const std::string& url = words[3];
  compare_versions(version, version);  // refuses a text that is no semantic version
  std::string file_name = url.substr(url.find_last_of('/') + 1);
  file_name = file_name.substr(0, file_name.find_first_of("?#"));
  if (file_name != package_path.filename().string()) {
    throw message_error(fmt::format("the address names {}, not the package's file name {}",
                                    file_name, package_path.filename().string()));
  }
  const Ed25519SigningKey key = Ed25519SigningKey::read_pem(words[0]);
  const std::string package = read_file(package_path);
  std::string signature =
      sign_package(key, update_key_of(key).id, package, version, file_name, prehashed);
  write_atomic(package_path.string() + ".sig", signature);
  UpdateFeed feed{version, notes, {{std::string(kUpdateTarget), {url, package.size(), signature}}}};
  fmt::print("{}\n", json::write_pretty(feed));
  std::fflush(stdout);
  return 0;
}

}  // namespace kvr::devtool
