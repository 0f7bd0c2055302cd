/*
 * Makes and checks self-contained signed tokens, and matches a PKCE verifier to its challenge. A
 * token is a JSON object of claims in base64url, a dot, and an HMAC-SHA-256 over that encoded
 * text, so checking one needs just the signer's key and the caller's clock. The makers end in
 * seal(); the checkers go through open() and then claims_of_kind(), which keeps a token of one
 * kind from passing as another. Nothing here records issued tokens, so signing one out has to be
 * tracked by the caller.
 */
#include "tools/standin/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"

namespace kvr::standin {

namespace {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    throw message_error("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// The characters RFC 7636 allows in a code verifier.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The claims of an opened token when they are an object of the kind `kind`, else null.
nlohmann::json claims_of_kind(const std::optional<std::string>& text, std::string_view kind) {
  // The parse runs with exceptions off: malformed text gives a discarded value, which is no object
  // and so ends as null too.
  if (!text) return nullptr;
  auto claims = nlohmann::json::parse(*text, nullptr, false);
  if (!claims.is_object() || claims.value("k", "") != kind) return nullptr;
  return claims;
}

// The expiry second itself is already too late: with "e" at 1300, a token holds at 1299 and not at
// 1300. The claims must contain "e", because indexing a const object by a missing key is
// undefined.
bool unexpired(const nlohmann::json& claims, int64_t now) {
  return claims["e"].is_number_integer() && now < claims["e"].get<int64_t>();
}

}  // namespace

TokenSigner::TokenSigner(std::string_view secret, Environment env) {
  if (secret.size() < 16) throw message_error("the token secret is too short");
  // The environment's name goes into the derived key, so the same secret gives each differently
  // named environment its own key, and a token sealed under one does not open under another.
  secret_ = hmac_sha256(secret, "kvr-standin tokens " + std::string(environment_name(env)));
}

std::string TokenSigner::seal(const std::string& claims) const {
  std::string body = base64url_encode(claims);
  return body + "." + base64url_encode(hmac_sha256(secret_, body));
}

std::optional<std::string> TokenSigner::open(std::string_view token) const {
  // The base64url alphabet has no dot, so the first one ends the body.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view body = token.substr(0, dot);
  std::string mac;
  try {
    mac = base64url_decode(token.substr(dot + 1));
  } catch (const Error&) {
    return std::nullopt;
  }
  std::string expected = hmac_sha256(secret_, body);
  // CRYPTO_memcmp reads the same length from both buffers, so the sizes must agree first. Its
  // running time does not reveal how many leading bytes matched.
  if (mac.size() != expected.size() ||
      CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0) {
    return std::nullopt;
  }
  try {
    return base64url_decode(body);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string TokenSigner::sign_in_token(const std::string& account,
                                       std::optional<int64_t> expires) const {
  // The nonce makes every sign-in a token of its own, so one can be signed out alone.
  nlohmann::json claims = {{"k", "si"}, {"a", account}, {"n", base64url_encode(random_bytes(12))}};
  if (expires) claims["e"] = *expires;
  return seal(claims.dump());
}

std::optional<std::string> TokenSigner::sign_in_account(std::string_view token, int64_t now) const {
  auto claims = claims_of_kind(open(token), "si");
  if (!claims.is_object() || !claims["a"].is_string()) return std::nullopt;
  // A token without "e" has no end of its own; the contains() test must come before unexpired(),
  // which needs the member.
  if (claims.contains("e") && !unexpired(claims, now)) return std::nullopt;
  return claims["a"].get<std::string>();
}

std::string TokenSigner::board_token(const std::string& game, int64_t expires) const {
  return seal(nlohmann::json({{"k", "pvp"}, {"g", game}, {"e", expires}}).dump());
}

bool TokenSigner::board_token_valid(std::string_view token, const std::string& game,
                                    int64_t now) const {
  return names_unexpired(token, "pvp", "g", game, now);
}

std::string TokenSigner::part_token(const std::string& path, int64_t expires) const {
  return seal(nlohmann::json({{"k", "part"}, {"p", path}, {"e", expires}}).dump());
}

bool TokenSigner::part_token_valid(std::string_view token, const std::string& path,
                                   int64_t now) const {
  return names_unexpired(token, "part", "p", path, now);
}

bool TokenSigner::names_unexpired(std::string_view token, std::string_view kind, const char* member,
                                  const std::string& value, int64_t now) const {
  auto claims = claims_of_kind(open(token), kind);
  return claims.is_object() && claims.value(member, "") == value && unexpired(claims, now);
}

std::string TokenSigner::download_token(const std::string& game, const std::string& build,
                                        int64_t expires) const {
  nlohmann::json claims = {{"k", "dl"}, {"g", game}, {"b", build}, {"e", expires}};
  return seal(claims.dump());
}

TokenSigner::Check TokenSigner::check_download(std::string_view token, const std::string& game,
                                               const std::string& build, int64_t now) const {
  auto claims = claims_of_kind(open(token), "dl");
  // Game and build are compared before the time, so Expired is reported just for a genuine token
  // of this very build; an old token for another build is Invalid.
  if (!claims.is_object() || claims.value("g", "") != game || claims.value("b", "") != build ||
      !claims["e"].is_number_integer()) {
    return Check::Invalid;
  }
  return unexpired(claims, now) ? Check::Ok : Check::Expired;
}

bool pkce_matches(std::string_view verifier, std::string_view challenge) {
  // RFC 7636 sets these bounds: 43 and 128 characters pass, 42 and 129 do not.
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (char c : verifier) {
    if (!unreserved(c)) return false;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string expected =
      base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  return expected.size() == challenge.size() &&
         CRYPTO_memcmp(expected.data(), challenge.data(), expected.size()) == 0;
}

}  // namespace kvr::standin
