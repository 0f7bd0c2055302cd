/*
 * Reads and writes the update key text and the four-line package signature, and checks a package
 * against them. parse_update_key mirrors format_update_key and verify_package mirrors
 * sign_package, so a change to a tag, prefix or record layout has to be made on both sides.
 * Verification tests the text's shape, the algorithm tag and the key id first, then the two
 * Ed25519 signatures, and last the version and file name in the statement.
 */
#include "core/self_update/signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base/error.hpp"

namespace kvr {

namespace {

constexpr std::string_view kKeyTag = "Ke";
constexpr std::string_view kPrehashedTag = "Kh";
constexpr std::string_view kKeyComment = "KVR launcher update signing key, key id ";
// Both key lines come to this length: 40 characters of comment text plus 16 hex digits, and 42
// record bytes in base64, 42 / 3 * 4.
constexpr size_t kKeyLine = 56;
constexpr std::string_view kStatementPrefix = "statement: ";
// The tag sits at offset 0, the key id at 2 and the signature at 10, 74 bytes in all.
constexpr size_t kSignatureRecord = 2 + 8 + 64;

Error key_error(std::string why) {
  return message_error(fmt::format("update signature key: {}", why));
}
Error sig_error(std::string why) {
  return message_error(fmt::format("package signature: {}", why));
}

std::string_view bytes_of(const auto& array) {
  return {reinterpret_cast<const char*>(array.data()), array.size()};
}

// The text's lines, each of which must end with a line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      // The extra empty entry upsets the callers' line counts: "a\nb" gives three entries,
      // "a\nb\n" two. A text one line short without a final line feed still reaches the expected
      // count, but its empty last entry then fails the length check on that line.
      out.push_back(text);
      out.push_back({});  // marks the missing line feed
      return out;
    }
    out.push_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::string blake2b512(std::string_view bytes) {
  std::string out(64, '\0');
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
                 EVP_blake2b512(), nullptr) != 1 ||
      n != 64) {
    throw sig_error("the BLAKE2b-512 digest could not be computed");
  }
  return out;
}

std::string decode_line(std::string_view line, std::string_view what) {
  try {
    return base64_decode(line);
  } catch (const Error&) {
    throw sig_error(fmt::format("its {} is not base64", what));
  }
}

}  // namespace

std::string key_id_hex(const UpdateKeyId& id) {
  std::string hex = to_hex(bytes_of(id));
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  return hex;
}

UpdateKey parse_update_key(std::string_view text) {
  std::string decoded;
  try {
    decoded = base64_decode(text);
  } catch (const Error&) {
    throw key_error("not base64");
  }
  std::vector<std::string_view> lines = lines_of(decoded);
  if (lines.size() != 2 || lines[0].size() != kKeyLine || lines[1].size() != kKeyLine) {
    throw key_error(fmt::format("not two lines of {} characters", kKeyLine));
  }
  std::string record;
  try {
    record = base64_decode(lines[1]);
  } catch (const Error&) {
    throw key_error("its key record is not base64");
  }
  // 42 bytes are 2 of tag, 8 of key id and 32 of key; the size is tested first, so the copies
  // below stay inside the record.
  if (record.size() != 42 || std::string_view(record).substr(0, 2) != kKeyTag) {
    throw key_error("its key record is no Ed25519 key");
  }
  UpdateKey key;
  std::memcpy(key.id.data(), record.data() + 2, 8);
  std::memcpy(key.key.data(), record.data() + 10, 32);
  // The comment is compared with one rebuilt from the record's own id, so a key text whose
  // readable id belongs to another key is rejected.
  if (lines[0] != fmt::format("{}{}", kKeyComment, key_id_hex(key.id))) {
    throw key_error("its comment does not name its key id");
  }
  if (!ed25519_is_point(key.key)) throw key_error("its key is no point of the curve");
  return key;
}

std::string format_update_key(const UpdateKey& key) {
  std::string record = fmt::format("{}{}{}", kKeyTag, bytes_of(key.id), bytes_of(key.key));
  return base64_encode(
      fmt::format("{}{}\n{}\n", kKeyComment, key_id_hex(key.id), base64_encode(record)));
}

std::string package_statement(std::string_view version, std::string_view file_name) {
  return fmt::format("version={} file={}", version, file_name);
}

void verify_package(const UpdateKey& key, std::string_view signature_text, std::string_view package,
                    std::string_view version, std::string_view file_name) {
  std::vector<std::string_view> lines = lines_of(signature_text);
  if (lines.size() != 4) throw sig_error("not four lines ended by line feeds");
  std::string record = decode_line(lines[1], "signature line");
  if (record.size() != kSignatureRecord) throw sig_error("its signature line has the wrong size");
  std::string_view tag = std::string_view(record).substr(0, 2);
  if (tag != kKeyTag && tag != kPrehashedTag) throw sig_error("its algorithm is unknown");
  // Compared before any curve work, so a package signed with another key is reported by both ids
  // rather than as a failed signature.
  if (std::memcmp(record.data() + 2, key.id.data(), 8) != 0) {
    UpdateKeyId other{};
    std::memcpy(other.data(), record.data() + 2, 8);
    throw sig_error(fmt::format("made with the key {}, not with the update key {}",
                                key_id_hex(other), key_id_hex(key.id)));
  }
  std::string_view sig = std::string_view(record).substr(10);
  if (!lines[2].starts_with(kStatementPrefix)) throw sig_error("its statement line is missing");
  std::string_view statement = lines[2].substr(kStatementPrefix.size());
  std::string statement_sig = decode_line(lines[3], "statement signature");
  if (statement_sig.size() != 64) throw sig_error("its statement signature has the wrong size");

  bool covered = tag == kPrehashedTag ? ed25519_verify(key.key, blake2b512(package), sig)
                                      : ed25519_verify(key.key, package, sig);
  if (!covered) throw sig_error("the package does not match its signature");
  // The raw 64 signature bytes stand directly before the statement, as sign_package joins them;
  // their fixed length keeps the split unambiguous without a separator.
  if (!ed25519_verify(key.key, fmt::format("{}{}", sig, statement), statement_sig)) {
    throw sig_error("its statement does not match its signature");
  }
  // Compared only once the statement is known to be signed. A correctly signed 1.2.0 package
  // offered as 1.3.0 passes both signatures and fails here.
  if (statement != package_statement(version, file_name)) {
    throw sig_error(fmt::format("its statement `{}` is not for version {} and file {}", statement,
                                version, file_name));
  }
}

UpdateKey update_key_of(const Ed25519SigningKey& signing_key) {
  UpdateKey key;
  key.key = signing_key.public_key();
  std::string hex = sha256_hex(bytes_of(key.key));
  for (size_t i = 0; i < key.id.size(); ++i) {
    // Two hex digits make one byte: for a hash starting "a1b2", i = 1 takes "b2" and stores 0xB2.
    key.id[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

// The id is written as given, not derived from signing_key, so it must be the id of the key the
// launcher holds, or verify_package refuses the text at its id comparison.
std::string sign_package(const Ed25519SigningKey& signing_key, const UpdateKeyId& id,
                         std::string_view package, std::string_view version,
                         std::string_view file_name, bool prehashed) {
  // The digest is signed like an ordinary message, so both sides must hash the package with the
  // same function.
  std::string sig = signing_key.sign(prehashed ? blake2b512(package) : std::string(package));
  std::string statement = package_statement(version, file_name);
  std::string statement_sig = signing_key.sign(sig + statement);
  std::string record =
      fmt::format("{}{}{}", prehashed ? kPrehashedTag : kKeyTag, bytes_of(id), sig);
  return fmt::format("KVR launcher package signature, key id {}\n{}\n{}{}\n{}\n", key_id_hex(id),
                     base64_encode(record), kStatementPrefix, statement,
                     base64_encode(statement_sig));
}

}  // namespace kvr
