// Cryptographic building blocks: strict base64 and base64url, SHA-256, Ed25519 and randomness,
// all on OpenSSL's libcrypto. Byte strings are held in std::string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kvr {

// Standard alphabet ("+", "/") with "=" padding. The decoder takes only the canonical form:
// length a multiple of four, exactly the padding the length calls for, no data in the unused low
// bits of the last symbol. Errors are plain messages.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// URL alphabet ("-", "_") without padding; the decoder refuses "=", "+" and "/" and stray bits.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

std::string to_hex(std::string_view bytes);  // lower case

// SHA-256 fed piece by piece; `hex` ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update(const void* data, size_t size);
  std::string hex();  // 64 lower-case hexadecimal characters

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256_hex(std::string_view bytes);

std::string random_bytes(size_t n);

using Ed25519PublicKey = std::array<uint8_t, 32>;

// True when the 32 bytes are the canonical encoding of a point of the curve (RFC 8032 5.1.3).
// OpenSSL takes any 32 bytes as a key, so keys are checked with this first.
bool ed25519_is_point(const Ed25519PublicKey& key);

// The strict cofactorless check: S below the group order, recomputed R equal to R byte for byte.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature);

// A private key, for tools and tests that sign.
class Ed25519SigningKey {
 public:
  static Ed25519SigningKey generate();
  static Ed25519SigningKey from_seed(std::string_view seed);  // the 32-byte private key
  static Ed25519SigningKey read_pem(const std::filesystem::path& path);
  void write_pem(const std::filesystem::path& path) const;  // mode 0600

  Ed25519PublicKey public_key() const;
  std::string sign(std::string_view message) const;  // 64 bytes

 private:
  std::array<uint8_t, 32> seed_{};
};

}  // namespace kvr
