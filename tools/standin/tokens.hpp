// The stand-in's credentials. Sign-in and download tokens carry what they grant and are sealed
// with HMAC-SHA-256 under the content folder's development secret, so they survive a restart of
// the stand-in without being stored anywhere; a download token names its game, build and expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::standin {

class TokenSigner {
 public:
  explicit TokenSigner(std::string secret);

  std::string sign_in_token(const std::string& account) const;
  // The account a sign-in token belongs to, or none when it is not one of ours.
  std::optional<std::string> sign_in_account(std::string_view token) const;

  std::string download_token(const std::string& game, const std::string& build,
                             int64_t expires) const;
  enum class Check { Ok, Invalid, Expired };
  Check check_download(std::string_view token, const std::string& game, const std::string& build,
                       int64_t now) const;

 private:
  std::string seal(const std::string& claims) const;
  std::optional<std::string> open(std::string_view token) const;  // the claims' JSON text

  std::string secret_;
};

// PKCE method S256: base64url without padding of SHA-256 of the verifier's text equals the
// challenge; the verifier must have RFC 7636's form (43 to 128 unreserved characters).
bool pkce_matches(std::string_view verifier, std::string_view challenge);

}  // namespace kvr::standin
