/*
 * Turns text into URL-ready ASCII and back, one byte at a time, with no knowledge of UTF-8. The
 * encoders walk unsigned bytes and share one escape writer; the form functions join or split the
 * pairs and leave each key and value to a helper for a single text. Splitting comes before
 * decoding, so an escaped "&" or "=" stays inside its value.
 */
#include "core/base/url.hpp"

namespace kvr {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The high four bits pick the first digit and the low four the second, so 0x2F gives "%2F". The
// byte must be unsigned, or the shift could index before the table.
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_encode_one(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_decode_one(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_one(key);
    out += '=';
    out += form_encode_one(value);
  }
  return out;
}

FormPairs form_decode(std::string_view text) {
  FormPairs out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Only the first "=" splits, so "a=b=c" gives the key "a" and the value "b=c".
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode_one(piece), std::string());
    } else {
      out.emplace_back(form_decode_one(piece.substr(0, eq)), form_decode_one(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace kvr
