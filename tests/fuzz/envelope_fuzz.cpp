// The envelope opener over outside bytes with one fixed key: a signature never checks out for a
// forged input, and nothing but an error of ours comes back.
#include <string>

#include "core/crypto.hpp"
#include "core/envelope.hpp"
#include "core/error.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

const std::string& fixed_key() {
  static const std::string key = [] {
    const auto pub = kvr::Ed25519SigningKey::from_seed(std::string(32, 'k')).public_key();
    return kvr::base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvr::fuzz::text_of(data, size);
  try {
    const kvr::Envelope envelope = kvr::read_envelope(text);
    kvr::open_envelope_payload(envelope, "kvr-signed-manifest", fixed_key());
    // Only the holder of the seed can sign; a fuzzer that found a signature found a forgery.
    kvr::fuzz::finding("an envelope opened without the key's signature");
  } catch (const kvr::Error&) {
  }
  try {
    kvr::parse_verifying_key(text);
  } catch (const kvr::Error&) {
  }
  return 0;
}
