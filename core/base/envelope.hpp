// The signed envelope that wraps every document the launcher must trust (the catalogue, build
// manifests): a format name, a key id, the document as base64url text and an Ed25519 signature
// over that text. The opener is always told which key to use; `kid` is only carried along.
#pragma once

#include <string>
#include <string_view>

#include "core/base/crypto.hpp"
#include "core/base/json.hpp"

namespace kvr {

struct Envelope {
  std::string format;
  std::string kid;
  std::string payload;
  std::string sig;

  bool operator==(const Envelope&) const = default;
};

template <>
struct json::Record<Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields =
      std::make_tuple(json::req("format", &Envelope::format), json::req("kid", &Envelope::kid),
                      json::req("payload", &Envelope::payload), json::req("sig", &Envelope::sig));
};

// From JSON bytes (one value, white space around it allowed).
Envelope read_envelope(std::string_view bytes);
// From an already parsed reply.
Envelope read_envelope(const json::Value& value);
// Indented by two spaces, no line feed after the closing brace.
std::string write_envelope(const Envelope& envelope);

// A base64 key text (44 characters, canonical) to a key that is a point of the curve.
Ed25519PublicKey parse_verifying_key(std::string_view text);

// Checks format and signature and returns the decoded payload bytes; the signature is checked
// before anything of the payload is decoded.
std::string open_envelope_payload(const Envelope& envelope, std::string_view expected_format,
                                  std::string_view key_text);

// The whole opening: open_envelope_payload, then the payload read as a T under "payload JSON".
template <class T>
T open_envelope(const Envelope& envelope, std::string_view expected_format,
                std::string_view key_text) {
  std::string payload = open_envelope_payload(envelope, expected_format, key_text);
  return with_context("payload JSON", [&] { return json::read<T>(payload); });
}

}  // namespace kvr
