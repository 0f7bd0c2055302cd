// The stand-in's credentials. Sign-in, download and board tokens carry what they grant and are
// sealed with HMAC-SHA-256 under a key made from the content folder's development secret and the
// environment's name, so they survive a restart of the stand-in without being stored anywhere and
// a token of one environment is refused by the other. A download token names its game, build and
// expiry; a board token its game and expiry; a sign-in token may carry an expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/environment.hpp"

namespace kvr::standin {

class TokenSigner {
 public:
  // Tokens of one environment are refused by a signer of the other.
  explicit TokenSigner(std::string_view secret, Environment env = Environment::Production);

  // No expiry: the token holds until it is signed out.
  std::string sign_in_token(const std::string& account,
                            std::optional<int64_t> expires = std::nullopt) const;
  // The account a sign-in token belongs to, or none when it is not one of ours or has expired.
  std::optional<std::string> sign_in_account(std::string_view token, int64_t now) const;

  std::string download_token(const std::string& game, const std::string& build,
                             int64_t expires) const;
  enum class Check { Ok, Invalid, Expired };
  Check check_download(std::string_view token, const std::string& game, const std::string& build,
                       int64_t now) const;

  std::string board_token(const std::string& game, int64_t expires) const;
  bool board_token_valid(std::string_view token, const std::string& game, int64_t now) const;

  // The signature of a part's address on the content host: its path and expiry.
  std::string part_token(const std::string& path, int64_t expires) const;
  bool part_token_valid(std::string_view token, const std::string& path, int64_t now) const;

 private:
  std::string seal(const std::string& claims) const;
  std::optional<std::string> open(std::string_view token) const;  // the claims' JSON text
  // A token of `kind` whose claim `member` is `value` and whose expiry lies after `now`.
  bool names_unexpired(std::string_view token, std::string_view kind, const char* member,
                       const std::string& value, int64_t now) const;

  std::string secret_;
};

// PKCE method S256: base64url without padding of SHA-256 of the verifier's text equals the
// challenge; the verifier must have RFC 7636's form (43 to 128 unreserved characters).
bool pkce_matches(std::string_view verifier, std::string_view challenge);

}  // namespace kvr::standin
