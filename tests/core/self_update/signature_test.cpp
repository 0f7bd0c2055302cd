/*
 * Checks key parsing, package verification and signing against each other and against signatures
 * made by the openssl command line. The fixture parses the signer's key text into an UpdateKey,
 * and verify_package then receives packages and signature texts that are mostly altered in one
 * respect. Refusals are told apart by their text, and an accepted package is expected to give an
 * empty one.
 */
#include "core/self_update/signature.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/product/product.hpp"
#include "tests/core/self_update/openssl_signer.hpp"
#include "tests/support/error_text.hpp"

namespace kvr {
namespace {

using test::error_of;
using test::OpensslSigner;

TEST(UpdateKey, TheEmbeddedKeyHasTheStatedTwoLineForm) {
  const std::string& text = product().updater_public_key;
  EXPECT_EQ(text.size(), 152u);
  std::string decoded = base64_decode(text);
  // The 114 bytes are a 56-character comment, a line feed, 56 base64 characters and a line feed.
  // Those 56 characters hold 42 bytes: a 2-byte tag, the 8-byte id and the 32-byte key. As 114
  // divides by 3, the outer base64 is 152 characters without padding.
  ASSERT_EQ(decoded.size(), 114u);
  EXPECT_EQ(decoded[56], '\n');
  EXPECT_EQ(decoded[113], '\n');
  UpdateKey key = parse_update_key(text);
  EXPECT_NE(decoded.substr(0, 56).find(key_id_hex(key.id)), std::string::npos);
  // Formatting must give back the very same text, so parsing may not lose anything.
  EXPECT_EQ(format_update_key(key), text);
}

TEST(UpdateKey, MalformedKeyTextsAreRefused) {
  Ed25519SigningKey signing = Ed25519SigningKey::generate();
  UpdateKey key{{1, 2, 3, 4, 5, 6, 7, 8}, signing.public_key()};
  std::string good = base64_decode(format_update_key(key));
  std::string other_id = good;
  // Index 55 is the last hex digit of the id, just before the line feed at 56. The new digit is
  // still valid hex, so only the disagreement with the record is left to refuse.
  other_id[55] = other_id[55] == 'A' ? 'B' : 'A';  // the comment names another id
  std::string tagged = good;
  // The tag sits inside the inner base64, so the record is decoded, changed and encoded again. Its
  // line starts at 57, after the first line feed, and keeps its 56 characters.
  std::string record = base64_decode(good.substr(57, 56));
  record[0] = 'X';
  tagged.replace(57, 56, base64_encode(record));
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not base64", "not base64!"},
      {"one line", base64_encode(good.substr(0, 57))},
      {"no final line feed", base64_encode(good.substr(0, 113))},
      {"comment names another id", base64_encode(other_id)},
      {"unknown tag", base64_encode(tagged)},
  };
  for (const Case& c : cases) {
    std::string why = error_of([&] { parse_update_key(c.text); });
    EXPECT_TRUE(why.starts_with("update signature key: ")) << c.name << ": " << why;
  }
}

// The declaration order matters: signer_ writes its key files into dir_, and key_ parses the text
// that signer_ produces. Building the signer runs openssl, so each test gets a fresh key.
class PackageSignature : public ::testing::Test {
 protected:
  kvr::testing::TempDir dir_;
  OpensslSigner signer_{dir_.path()};
  UpdateKey key_ = parse_update_key(signer_.key_text());
  // The literal is split because a hex escape takes in all hex digits that follow, and the E of
  // ELF is one. The length 19 is 1 byte plus the 18 characters of the second piece.
  std::string package_ = std::string(
                             "\x7f"
                             "ELF fake AppImage\n",
                             19) +
                         std::string(5000, 'x');
  std::string statement_ = "version=1.3.0 file=KVR-Launcher.AppImage";
};

TEST_F(PackageSignature, VectorsMadeWithTheOpensslCommandLine) {
  std::string good = signer_.signature(package_, statement_);
  std::string prehashed = signer_.signature(package_, statement_, true);
  std::string flipped = package_;
  // Offset 100 lies past the 19-byte head, among the x bytes. One bit changes and the size stays
  // the same.
  flipped[100] ^= 0x01;
  std::string other_id = "\x01\x01\x01\x01\x01\x01\x01\x01";
  std::string tampered = good;
  // Only the readable statement changes; both base64 lines stay well formed. The second signature
  // covers the first one plus the statement, so it no longer fits.
  tampered.replace(tampered.find("1.3.0"), 5, "1.3.1");
  std::string old_version = signer_.signature(package_, "version=1.2.9 file=KVR-Launcher.AppImage");
  std::string other_file = signer_.signature(package_, "version=1.3.0 file=Other.AppImage");

  // The truncated row loses 30 characters, which ends it inside the fourth line: a 64-byte
  // signature takes 88 base64 characters there.
  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    bool passes;
    std::string reason;  // part of the refusal's text
  } cases[] = {
      {"good", good, package_, true, ""},
      {"prehashed good", prehashed, package_, true, ""},
      {"one flipped byte", good, flipped, false, "does not match its signature"},
      {"prehashed, one flipped byte", prehashed, flipped, false, "does not match its signature"},
      {"wrong key id", signer_.signature(package_, statement_, false, &other_id), package_, false,
       "0101010101010101"},
      {"tampered statement", tampered, package_, false, "statement does not match"},
      {"signed for an older version", old_version, package_, false, "not for version 1.3.0"},
      {"signed for another file", other_file, package_, false, "not for version 1.3.0"},
      {"truncated", good.substr(0, good.size() - 30), package_, false, "four lines"},
      {"cut in the signature line", good.substr(0, good.find('\n') + 40), package_, false, ""},
      {"empty", "", package_, false, ""},
  };
  for (const Case& c : cases) {
    std::string why = error_of(
        [&] { verify_package(key_, c.signature, c.package, "1.3.0", "KVR-Launcher.AppImage"); });
    if (c.passes) {
      EXPECT_EQ(why, "") << c.name;
      continue;
    }
    EXPECT_TRUE(why.starts_with("package signature: ")) << c.name << ": " << why;
    // An empty reason is found in any text, so those rows check only the prefix above.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
}

TEST_F(PackageSignature, AnotherKeyWithTheSameIdIsRefused) {
  // The signer writes fixed file names, so a second one needs its own directory or it would
  // overwrite the first one's key.
  kvr::testing::TempDir other_dir;
  // With equal ids the id comparison cannot refuse, which leaves the signature itself to do it.
  OpensslSigner other(other_dir.path(), signer_.id());
  std::string why = error_of([&] {
    verify_package(key_, other.signature(package_, statement_), package_, "1.3.0",
                   "KVR-Launcher.AppImage");
  });
  EXPECT_NE(why.find("does not match its signature"), std::string::npos) << why;
}

// What the release step writes verifies, in both forms.
TEST_F(PackageSignature, OurSigningMatchesOurVerifying) {
  Ed25519SigningKey signing = Ed25519SigningKey::generate();
  UpdateKey key{{9, 8, 7, 6, 5, 4, 3, 2}, signing.public_key()};
  for (bool prehashed : {false, true}) {
    std::string text =
        sign_package(signing, key.id, package_, "2.0.0-rc.1", "KVR.AppImage", prehashed);
    EXPECT_NO_THROW(verify_package(key, text, package_, "2.0.0-rc.1", "KVR.AppImage"));
    // The version must match exactly: a text signed for 2.0.0-rc.1 does not serve for 2.0.0.
    EXPECT_THROW(verify_package(key, text, package_, "2.0.0", "KVR.AppImage"), Error);
  }
}

}  // namespace
}  // namespace kvr
