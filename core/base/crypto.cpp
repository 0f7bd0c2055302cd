/*
 * Does base64 and hex by hand and wraps OpenSSL for SHA-256, random bytes and Ed25519. A signing
 * key is held as its 32-byte seed, from which signing, PEM writing and the public key build a
 * short-lived OpenSSL key per call. OpenSSL failures are mostly thrown with the text from its
 * error queue, while ed25519_verify answers false and empties the queue, so old entries don't
 * surface in a later message.
 */
#include "core/base/crypto.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/error.hpp"
#include "core/base/files.hpp"

namespace kvr {

namespace {

// The two alphabets differ just in symbols 62 and 63, which symbol_value relies on.
constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reads three bytes as one 24-bit number and cuts it into four 6-bit symbols: "Man" gives 19, 22,
// 5 and 46, so "TWFu". The uint8_t casts keep bytes from 0x80 up from being sign-extended over
// their neighbours.
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
  }
  // One byte left over gives two symbols, two bytes give three: "M" becomes 19 and 16, "TQ", then
  // "==" when padded.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int symbol_value(char c, std::string_view alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

Error invalid_symbol(std::string_view text, size_t at) {
  return message_error(fmt::format("invalid symbol {} at offset {}", int(uint8_t(text[at])), at));
}

// Decodes symbols without padding; a trailing group of 2 or 3 symbols must leave its unused low
// bits zero, so every byte string has exactly one accepted text.
std::string decode_symbols(std::string_view text, std::string_view alphabet) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw message_error("invalid length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = symbol_value(text[i], alphabet);
    if (v < 0) throw invalid_symbol(text, i);
    // Old bits are not cleared; they shift out at the top of the unsigned value. After each round
    // at most 6 pending bits count, tracked by `bits`.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // "TQ" leaves acc = 19 * 64 + 16 = 1232 with 4 bits pending; 1232 >> 4 is 77, "M", and the low 4
  // bits are zero. "TR" would leave a 1 there and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    size_t last = text.size() - 1;
    throw message_error(
        fmt::format("invalid last symbol {} at offset {}", int(uint8_t(text[last])), last));
  }
  return out;
}

std::string openssl_error(std::string_view what) {
  // Takes the oldest queued error, then drops the rest so that they can't be blamed for a later
  // failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The order of the Ed25519 group, 2^252 + 27742317777372353535851937790883648493, little endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte, at index 31, downwards; the first difference decides.
bool scalar_reduced(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[size_t(i)]) return s[i] < kGroupOrder[size_t(i)];
  }
  return false;  // equal to the order
}

Pkey private_key(const std::array<uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw message_error(openssl_error("load the Ed25519 private key"));
  return key;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw message_error("invalid length");
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // "TQ==" has two pads and decodes; "A===" has three and is refused. A "=" further in stays in
  // the data and fails as an invalid symbol.
  if (pad > 2) throw message_error("invalid padding");
  std::string_view data = text.substr(0, text.size() - pad);
  return decode_symbols(data, kStandard);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

// Padding isn't stripped here, so a "=" is refused as an invalid symbol.
std::string base64url_decode(std::string_view text) { return decode_symbols(text, kUrl); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += kDigits[uint8_t(c) >> 4];
    out += kDigits[uint8_t(c) & 15];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor doesn't run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(ctx_);
    throw message_error(openssl_error("start SHA-256"));
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(ctx_, data, size) != 1) throw message_error(openssl_error("SHA-256"));
}

// Finishes the digest, so this must be the last call on the object: OpenSSL takes no more data
// without a new init. The result is 64 lower-case digits.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) throw message_error(openssl_error("SHA-256"));
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    throw message_error(openssl_error("random bytes"));
  }
  return out;
}

bool ed25519_is_point(const Ed25519PublicKey& key) {
  // Decoding of RFC 8032 5.1.3: y below p, x recoverable from x^2 = (y^2 - 1) / (d y^2 + 1),
  // and no sign bit on x = 0.
  std::array<uint8_t, 32> y_bytes = key;
  // The 32 bytes are y in little endian, with the sign of x in the top bit of the last byte. That
  // bit must be cleared before y is read as a number.
  bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BnCtx ctx(BN_CTX_new());
  if (!ctx) throw message_error(openssl_error("BN_CTX_new"));
  // The numbers below belong to this BN_CTX frame, so they aren't freed one by one, and BN_CTX_end
  // has to run before every return or throw that follows.
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  // Once BN_CTX_get fails, later calls fail too, so testing the last number covers them all.
  bool ok = t != nullptr;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  ok = ok && BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19);
  // Forms 121665 / 121666 mod p first; subtracting that from p gives the negative.
  ok = ok && BN_set_word(t, 121666) && BN_mod_inverse(d, t, p, ctx.get()) != nullptr &&
       BN_mul_word(d, 121665) && BN_mod(d, d, p, ctx.get()) && BN_sub(d, p, d);
  ok = ok && BN_lebin2bn(y_bytes.data(), int(y_bytes.size()), y) != nullptr;
  if (!ok) {
    BN_CTX_end(ctx.get());
    throw message_error(openssl_error("Ed25519 point arithmetic"));
  }
  bool point = false;
  // y = p + 1 would be a second spelling of y = 1, so values from p up are no point.
  if (BN_cmp(y, p) < 0) {
    // u is the numerator, v the denominator and t = u / v = x^2. v can't be zero for this curve,
    // as -1 / d is not a square mod p, so a failed inverse is an error rather than a "no".
    ok = BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) && BN_sub_word(u, 1) &&
         BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1) && BN_mod(u, u, p, ctx.get()) &&
         BN_mod(v, v, p, ctx.get()) && BN_mod_inverse(t, v, p, ctx.get()) != nullptr &&
         BN_mod_mul(t, u, t, p, ctx.get());
    if (!ok) {
      BN_CTX_end(ctx.get());
      throw message_error(openssl_error("Ed25519 point arithmetic"));
    }
    // y = 1 gives u = 0 and so x = 0: the key 01 00 ... 00 is a point, but with 0x80 as its last
    // byte it is not.
    if (BN_is_zero(t)) {
      point = !sign;
    } else {
      // BN_mod_sqrt checks its answer and fails when t is not a square.
      point = BN_mod_sqrt(u, t, p, ctx.get()) != nullptr;
      // A value without a root leaves an entry in the queue, though it is a normal answer here.
      ERR_clear_error();
    }
  }
  BN_CTX_end(ctx.get());
  return point;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature) {
  if (signature.size() != 64) return false;
  const auto* sig = reinterpret_cast<const uint8_t*>(signature.data());
  // The second half of a signature is its scalar. Adding the group order to it would otherwise
  // give another accepted signature for the same message.
  if (!scalar_reduced(sig + 32)) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig, signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Ed25519SigningKey Ed25519SigningKey::generate() {
  Ed25519SigningKey key;
  std::string seed = random_bytes(key.seed_.size());
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  return key;
}

Ed25519SigningKey Ed25519SigningKey::from_seed(std::string_view seed) {
  Ed25519SigningKey key;
  // Any 32 bytes make a valid seed, so the length is the one thing to check.
  if (seed.size() != key.seed_.size()) throw message_error("an Ed25519 seed is 32 bytes");
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  return key;
}

Ed25519SigningKey Ed25519SigningKey::read_pem(const std::filesystem::path& path) {
  std::string text =
      with_context(fmt::format("read {}", path.string()), [&] { return read_file(path); });
  // The BIO reads from `text` without copying it, so `text` must outlive it.
  Bio bio(BIO_new_mem_buf(text.data(), int(text.size())));
  Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // PEM can hold other key types, such as RSA, so a successful parse isn't enough.
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    throw message_error(fmt::format("{} holds no Ed25519 private key", path.string()));
  }
  Ed25519SigningKey key;
  // len goes in as the room available and comes back as the bytes written.
  size_t len = key.seed_.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), key.seed_.data(), &len) != 1 || len != 32) {
    throw message_error(openssl_error("read the Ed25519 private key"));
  }
  return key;
}

void Ed25519SigningKey::write_pem(const std::filesystem::path& path) const {
  Pkey pkey = private_key(seed_);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw message_error(openssl_error("write the Ed25519 private key"));
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory: it must not be freed and is valid while `bio` lives.
  long len = BIO_get_mem_data(bio.get(), &data);
  with_context(fmt::format("write {}", path.string()), [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw system_error(errno);
    // The mode given to open counts just for a new file. fchmod narrows an existing one before the
    // key is written, and a failure there stops the write.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, data, size_t(len)) == len;
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (!ok) throw system_error(err);
  });
}

Ed25519PublicKey Ed25519SigningKey::public_key() const {
  Pkey pkey = private_key(seed_);
  Ed25519PublicKey out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != 32) {
    throw message_error(openssl_error("Ed25519 public key"));
  }
  return out;
}

// Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, with no
// random input.
std::string Ed25519SigningKey::sign(std::string_view message) const {
  Pkey pkey = private_key(seed_);
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw message_error(openssl_error("Ed25519 sign"));
  }
  sig.resize(len);
  return sig;
}

}  // namespace kvr
