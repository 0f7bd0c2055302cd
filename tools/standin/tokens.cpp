#include "tools/standin/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/error.hpp"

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

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

TokenSigner::TokenSigner(std::string_view secret, Environment env) {
  if (secret.size() < 16) throw message_error("the token secret is too short");
  secret_ = hmac_sha256(secret, "kvr-standin tokens " + std::string(environment_name(env)));
}

std::string TokenSigner::seal(const std::string& claims) const {
  std::string body = base64url_encode(claims);
  return body + "." + base64url_encode(hmac_sha256(secret_, body));
}

std::optional<std::string> TokenSigner::open(std::string_view token) const {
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
  auto text = open(token);
  if (!text) return std::nullopt;
  auto claims = nlohmann::json::parse(*text, nullptr, false);
  if (!claims.is_object() || claims.value("k", "") != "si" || !claims["a"].is_string()) {
    return std::nullopt;
  }
  if (claims.contains("e") &&
      !(claims["e"].is_number_integer() && now < claims["e"].get<int64_t>())) {
    return std::nullopt;
  }
  return claims["a"].get<std::string>();
}

std::string TokenSigner::board_token(const std::string& game, int64_t expires) const {
  nlohmann::json claims = {{"k", "pvp"}, {"g", game}, {"e", expires}};
  return seal(claims.dump());
}

bool TokenSigner::board_token_valid(std::string_view token, const std::string& game,
                                    int64_t now) const {
  auto text = open(token);
  if (!text) return false;
  auto claims = nlohmann::json::parse(*text, nullptr, false);
  return claims.is_object() && claims.value("k", "") == "pvp" && claims.value("g", "") == game &&
         claims["e"].is_number_integer() && now < claims["e"].get<int64_t>();
}

std::string TokenSigner::download_token(const std::string& game, const std::string& build,
                                        int64_t expires) const {
  nlohmann::json claims = {{"k", "dl"}, {"g", game}, {"b", build}, {"e", expires}};
  return seal(claims.dump());
}

TokenSigner::Check TokenSigner::check_download(std::string_view token, const std::string& game,
                                               const std::string& build, int64_t now) const {
  auto text = open(token);
  if (!text) return Check::Invalid;
  auto claims = nlohmann::json::parse(*text, nullptr, false);
  if (!claims.is_object() || claims.value("k", "") != "dl" || claims.value("g", "") != game ||
      claims.value("b", "") != build || !claims["e"].is_number_integer()) {
    return Check::Invalid;
  }
  return now < claims["e"].get<int64_t>() ? Check::Ok : Check::Expired;
}

std::string TokenSigner::part_token(const std::string& path, int64_t expires) const {
  nlohmann::json claims = {{"k", "part"}, {"p", path}, {"e", expires}};
  return seal(claims.dump());
}

bool TokenSigner::part_token_valid(std::string_view token, const std::string& path,
                                   int64_t now) const {
  auto text = open(token);
  if (!text) return false;
  auto claims = nlohmann::json::parse(*text, nullptr, false);
  return claims.is_object() && claims.value("k", "") == "part" && claims.value("p", "") == path &&
         claims["e"].is_number_integer() && now < claims["e"].get<int64_t>();
}

bool pkce_matches(std::string_view verifier, std::string_view challenge) {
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
