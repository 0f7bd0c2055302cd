/*
 * Pins the base64, SHA-256, random and Ed25519 helpers to fixed tables, known digests, a published
 * test vector and round trips over fresh random bytes. Binary data travels as strings of raw
 * bytes, which from_hex, to_hex and key_of turn into the form a check needs. The Ed25519 tests
 * derive the public key and a signature from a signing key, then alter one input at a time to see
 * verification refuse it.
 */
#include "core/base/crypto.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/error.hpp"

namespace kvr {
namespace {

// Reads two digits per byte, so "4c" becomes the byte 76. The bound i + 1 < size keeps each pair
// inside the text, and an odd last digit is left out.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The bytes must not be longer than the key, as std::copy does not check the room; if they are
// shorter, the rest of the key stays zero.
Ed25519PublicKey key_of(std::string_view bytes) {
  Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// "ok:<hex of the bytes>" or the decoder's message, so one table states both.
template <class Fn>
std::string outcome(Fn&& decode, std::string_view text) {
  try {
    return "ok:" + to_hex(decode(text));
  } catch (const Error& e) {
    return e.text();
  }
}

// Each byte string has one accepted text. In "Zg==" the g stands for 32, binary 100000, whose low
// four bits go unused and are zero; h is 33 and sets one of them, so "Zh==" is refused. Messages
// give the character code, 104 for h. Length is judged before symbols, so a trailing line feed is
// reported as a bad length.
TEST(Base64, StandardDecoderTakesOnlyTheCanonicalForm) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"", "ok:"},
      {"Zg==", "ok:66"},
      {"Zm8=", "ok:666f"},
      {"Zm9v", "ok:666f6f"},
      {"+/+/", "ok:fbffbf"},
      {"Zg=", "invalid length"},
      {"Zg", "invalid length"},
      {"Zm9vY", "invalid length"},
      {"Z===", "invalid padding"},
      {"Zh==", "invalid last symbol 104 at offset 1"},  // stray low bits
      {"Zm9=", "invalid last symbol 57 at offset 2"},
      {"Zg==Zg==", "invalid symbol 61 at offset 2"},  // padding inside
      {"Zm-v", "invalid symbol 45 at offset 2"},      // base64url alphabet
      {"Zm9v\n", "invalid length"},
      {"Zm 9", "invalid symbol 32 at offset 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(base64_decode, c.text), c.result) << c.text;
  }
}

// One symbol left over, as in "Z", carries six bits and cannot make a byte, hence the length
// error. Two or three left over are fine without padding.
TEST(Base64, UrlDecoderRefusesPaddingAndTheStandardAlphabet) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"", "ok:"},
      {"Zg", "ok:66"},
      {"Zm8", "ok:666f"},
      {"-_-_", "ok:fbffbf"},
      {"Zg==", "invalid symbol 61 at offset 2"},
      {"+_-_", "invalid symbol 43 at offset 0"},
      {"-/-_", "invalid symbol 47 at offset 1"},
      {"Z", "invalid length"},
      {"Zh", "invalid last symbol 104 at offset 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(base64url_decode, c.text), c.result) << c.text;
  }
}

TEST(Base64, EncodersRoundTripEveryLength) {
  // Lengths 0 to 70 go through all three remainders by 3, and so through text with no, two and one
  // padding signs.
  std::string bytes = random_bytes(70);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string_view part(bytes.data(), n);
    std::string std_text = base64_encode(part);
    std::string url_text = base64url_encode(part);
    EXPECT_EQ(std_text.size() % 4, 0u);
    EXPECT_EQ(url_text.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(std_text), part);
    EXPECT_EQ(base64url_decode(url_text), part);
  }
}

TEST(Sha256, KnownDigestsPieceByPieceAndWhole) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string text = random_bytes(100000);
  Sha256 h;
  // 777 is no multiple of SHA-256's 64-byte block, so pieces straddle block borders and the hash
  // has to carry partial blocks over. The last piece is cut by substr to the 544 bytes that
  // remain.
  for (size_t i = 0; i < text.size(); i += 777) h.update(std::string_view(text).substr(i, 777));
  EXPECT_EQ(h.hex(), sha256_hex(text));
  EXPECT_EQ(to_hex(std::string_view("\x00\x7f\xff", 3)), "007fff");
}

TEST(Random, BytesDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(32).size(), 32u);
  // Two equal draws of 32 bytes would have a chance of 1 in 2^256, so a match means a broken
  // source.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

// RFC 8032, section 7.1, test 2 (one-byte message).
constexpr std::string_view kSeedHex =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kPublicHex =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kSignatureHex =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(Ed25519, MatchesTheReferenceVector) {
  Ed25519SigningKey key = Ed25519SigningKey::from_seed(from_hex(kSeedHex));
  Ed25519PublicKey pub = key.public_key();
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(pub.data()), 32)), kPublicHex);
  // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
  EXPECT_EQ(to_hex(key.sign("\x72")), kSignatureHex);
  EXPECT_TRUE(ed25519_verify(pub, "\x72", from_hex(kSignatureHex)));
  EXPECT_FALSE(ed25519_verify(pub, "\x73", from_hex(kSignatureHex)));
}

TEST(Ed25519, RefusesAlteredAndUnreducedSignatures) {
  Ed25519SigningKey key = Ed25519SigningKey::generate();
  Ed25519PublicKey pub = key.public_key();
  std::string sig = key.sign("message");
  ASSERT_TRUE(ed25519_verify(pub, "message", sig));

  std::string flipped = sig;
  // Byte 5 lies in the first half of the signature, which encodes the point R; the scalar S fills
  // the second half.
  flipped[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, "message", flipped));
  EXPECT_FALSE(ed25519_verify(pub, "message", sig.substr(0, 63)));
  EXPECT_FALSE(ed25519_verify(Ed25519SigningKey::generate().public_key(), "message", sig));

  // S + L verifies under the group law but is not the reduced scalar: refused.
  static const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string unreduced = sig;
  unsigned carry = 0;
  // Adds the group order L to S, both little-endian, byte by byte: 0x20 + 0xed is 0x10d, so 0x0d
  // is stored and 1 carried. S is below L and L is below 2^253, so the sum fits in 32 bytes and no
  // carry is lost.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = uint8_t(unreduced[32 + i]) + kOrder[i] + carry;
    unreduced[32 + i] = char(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify(pub, "message", unreduced));
}

// A key is y in little-endian order, with the top bit of the last byte giving the sign of x. A
// point needs y below p = 2^255 - 19 and an x that solves the curve equation.
TEST(Ed25519, PointCheckTellsCurvePointsFromOtherBytes) {
  std::string y(32, '\0');
  y[0] = 1;  // the neutral point (small order, still a point)
  EXPECT_TRUE(ed25519_is_point(key_of(y)));
  // The sign bit asks for the negative x, but zero has none, so this encoding is refused.
  y[31] = char(0x80);  // x = 0 with the sign bit set
  EXPECT_FALSE(ed25519_is_point(key_of(y)));

  std::string two(32, '\0');
  two[0] = 2;  // (y^2 - 1) / (d y^2 + 1) has no square root
  EXPECT_FALSE(ed25519_is_point(key_of(two)));
  std::string three(32, '\0');
  three[0] = 3;
  EXPECT_TRUE(ed25519_is_point(key_of(three)));

  std::string p_or_more(32, char(0xff));
  // Clears the sign bit and leaves the other 255 bits set, so the size of y is what gets tested.
  p_or_more[31] = 0x7f;  // y = 2^255 - 1, not below p
  EXPECT_FALSE(ed25519_is_point(key_of(p_or_more)));

  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(ed25519_is_point(Ed25519SigningKey::generate().public_key()));
  }
}

TEST(Ed25519, PemRoundTripKeepsTheKeyPrivate) {
  // The random suffix keeps runs that share the temporary folder apart.
  auto dir = std::filesystem::temp_directory_path() / ("kvr-crypto-" + to_hex(random_bytes(6)));
  std::filesystem::create_directories(dir);
  Ed25519SigningKey key = Ed25519SigningKey::generate();
  key.write_pem(dir / "key.pem");
  EXPECT_EQ(std::filesystem::status(dir / "key.pem").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The public key is derived from the private one, so equal public keys show that the private key
  // survived the round trip.
  EXPECT_EQ(Ed25519SigningKey::read_pem(dir / "key.pem").public_key(), key.public_key());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvr
