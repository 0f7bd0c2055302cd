/*
 * Reads and writes signed envelopes as JSON and opens them into payload bytes. Opening runs in a
 * fixed order: format, key, signature length, signature, and only then the payload is decoded. A
 * check that fails throws, so a caller never gets bytes from an envelope that did not pass.
 */
#include "core/base/envelope.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace kvr {

namespace {

// A received payload or signature may carry any number of "=" at its end.
std::string decode_received(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // base64url_decode refuses "=", so the padding is cut first: a 64-byte signature sent as 86
  // symbols and "==" decodes like the bare 86.
  return with_context("base64url", [&] { return base64url_decode(text); });
}

}  // namespace

Envelope read_envelope(std::string_view bytes) { return json::read<Envelope>(bytes); }

Envelope read_envelope(const json::Value& value) { return json::read_value<Envelope>(value); }

std::string write_envelope(const Envelope& envelope) { return json::write_pretty(envelope); }

Ed25519PublicKey parse_verifying_key(std::string_view text) {
  std::string bytes = with_context("public key base64", [&] { return base64_decode(text); });
  // A text of 44 characters can decode to 31, 32 or 33 bytes depending on its padding. The copy
  // below relies on exactly 32 to stay inside the array.
  if (bytes.size() != 32) throw message_error("public key must be 32 bytes");
  Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (!ed25519_is_point(key)) {
    throw message_error("public key is not a point of the Ed25519 curve");
  }
  return key;
}

std::string open_envelope_payload(const Envelope& envelope, std::string_view expected_format,
                                  std::string_view key_text) {
  if (envelope.format != expected_format) {
    throw message_error(fmt::format("expected a {}, got {}", expected_format, envelope.format));
  }
  Ed25519PublicKey key = parse_verifying_key(key_text);
  std::string sig = decode_received(envelope.sig);
  if (sig.size() != 64) throw message_error("signature must be 64 bytes");
  // Signed is the payload text as carried, "=" and all, not the decoded document.
  if (!ed25519_verify(key, envelope.payload, sig)) {
    throw message_error("signature does not match");
  }
  return decode_received(envelope.payload);
}

}  // namespace kvr
