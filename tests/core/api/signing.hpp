// Envelopes signed in the test with a fresh Ed25519 key, as the service would sign them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/crypto.hpp"
#include "core/base/envelope.hpp"

namespace kvr::test {

struct Signer {
  Ed25519SigningKey key = Ed25519SigningKey::generate();
  std::string key64 = [this] {
    Ed25519PublicKey pub = key.public_key();
    return base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
  }();

  Envelope wrap(std::string_view json_text, std::string format) const {
    Envelope e{std::move(format), "key-1", base64url_encode(json_text), ""};
    e.sig = base64url_encode(key.sign(e.payload));
    return e;
  }
};

}  // namespace kvr::test
