// The launcher's update signing key and the detached signature of an update package.
//
// The key text (the product's `updaterPublicKey`) is the base64 of two lines of 56 characters,
// each ended by a line feed: a comment naming the key id in 16 upper-case hex digits, then the
// base64 of the 42-byte key record: the tag "Ke", the 8-byte key id, the 32-byte Ed25519 key.
//
// A package signature is a text of four lines, each ended by a line feed:
//   1. a comment for people (not signed, not read);
//   2. the base64 of the tag, the 8-byte key id and a 64-byte Ed25519 signature, made over the
//      package itself (tag "Ke") or over its BLAKE2b-512 digest (tag "Kh", for large packages);
//   3. "statement: " and the signed statement "version={version} file={file name}";
//   4. the base64 of a 64-byte Ed25519 signature over the 64 signature bytes of line 2 followed
//      by the statement, which binds the package to the version and file name it is offered as.
// Every failure text contains "signature", so the caller can tell a refused package apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/crypto.hpp"

namespace kvr {

using UpdateKeyId = std::array<uint8_t, 8>;

struct UpdateKey {
  UpdateKeyId id{};
  Ed25519PublicKey key{};
};

// Throws "update signature key: {why}".
UpdateKey parse_update_key(std::string_view text);
std::string format_update_key(const UpdateKey& key);
std::string key_id_hex(const UpdateKeyId& id);  // 16 upper-case hex digits

// "version={version} file={file name}".
std::string package_statement(std::string_view version, std::string_view file_name);

// Succeeds only when both signatures are the key's, the statement names exactly `version` and
// `file_name`, and the first signature covers `package`. Throws "package signature: {why}".
void verify_package(const UpdateKey& key, std::string_view signature_text, std::string_view package,
                    std::string_view version, std::string_view file_name);

// The public half of a signing key, its id the first 8 bytes of the key's SHA-256, so the id
// needs no file of its own beside the private key.
UpdateKey update_key_of(const Ed25519SigningKey& signing_key);

// The signature text for a package, as the studio's release step writes it.
std::string sign_package(const Ed25519SigningKey& signing_key, const UpdateKeyId& id,
                         std::string_view package, std::string_view version,
                         std::string_view file_name, bool prehashed);

}  // namespace kvr
