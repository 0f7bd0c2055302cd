// The update key text and package signature files; the first byte picks one of three.
//  0: key text from outside: what parses formats back to a text that parses to the same key.
//  1: a signature file from outside, for a fixed package offered as 1.3.0 under a fixed name:
//     when it verifies, it is the genuine signature but for its comment line (the one line that
//     is not signed).
//  2: version, file name and package (one a line, the package last) signed here, the package
//     itself or its digest as the next byte says: the signature verifies, and not for another
//     version, another file name or another package.
#include <string>
#include <vector>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/self_update/signature.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kvr::fuzz::require;

struct Signer {
  kvr::Ed25519SigningKey key = kvr::Ed25519SigningKey::from_seed(std::string(32, 'u'));
  kvr::UpdateKey public_key = kvr::update_key_of(key);
};

const Signer& signer() {
  static const Signer s;
  return s;
}

constexpr std::string_view kPackage = "the package's bytes";
constexpr std::string_view kVersion = "1.3.0";
constexpr std::string_view kFile = "KVR-Launcher.AppImage";

kvr::fuzz::DeepPoint key_read("a key text read");
kvr::fuzz::DeepPoint outside_verified("a signature file from outside verified");
kvr::fuzz::DeepPoint signed_verified("a package signed here verified");

bool verifies(std::string_view text, std::string_view package, std::string_view version,
              std::string_view file) {
  try {
    kvr::verify_package(signer().public_key, text, package, version, file);
    return true;
  } catch (const kvr::Error& e) {
    require(e.text().find("signature") != std::string::npos, "a refusal without \"signature\"");
    return false;
  }
}

// Everything after the first line.
std::string_view signed_lines(std::string_view text) {
  const size_t end = text.find('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

void key_text(std::string_view text) {
  kvr::UpdateKey key;
  try {
    key = kvr::parse_update_key(text);
  } catch (const kvr::Error&) {
    return;
  }
  key_read.reached();
  try {
    const kvr::UpdateKey again = kvr::parse_update_key(kvr::format_update_key(key));
    require(again.id == key.id && again.key == key.key, "a key formats to another key");
  } catch (const kvr::Error&) {
    kvr::fuzz::finding("a formatted key does not parse");
  }
}

void outside_signature(std::string_view text) {
  if (!verifies(text, kPackage, kVersion, kFile)) return;
  outside_verified.reached();
  for (bool prehashed : {false, true}) {
    const std::string genuine = kvr::sign_package(signer().key, signer().public_key.id, kPackage,
                                                  kVersion, kFile, prehashed);
    if (signed_lines(genuine) == signed_lines(text)) return;
  }
  kvr::fuzz::finding("a signature file other than the genuine one verified");
}

void signed_here(bool prehashed, std::string_view rest) {
  std::vector<std::string> part(3);
  size_t at = 0;
  for (size_t i = 0; i < 2; ++i) {
    const size_t end = rest.find('\n', at);
    if (end == std::string_view::npos) return;
    part[i] = std::string(rest.substr(at, end - at));
    at = end + 1;
  }
  part[2] = std::string(rest.substr(at));
  const std::string& version = part[0];
  const std::string& file = part[1];
  const std::string& package = part[2];
  std::string text;
  try {
    text =
        kvr::sign_package(signer().key, signer().public_key.id, package, version, file, prehashed);
  } catch (const kvr::Error&) {
    return;  // a version or name the statement cannot carry
  }
  require(verifies(text, package, version, file), "a package signed here does not verify");
  signed_verified.reached();
  require(!verifies(text, package, version + "1", file), "verified for another version");
  require(!verifies(text, package, version, file + "x"), "verified for another file name");
  require(!verifies(text, package + "x", version, file), "verified for another package");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest = kvr::fuzz::text_of(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      key_text(rest);
      break;
    case 1:
      outside_signature(rest);
      break;
    default:
      signed_here(data[1] % 2 == 1, rest);
  }
  return 0;
}
