/*
 * Checks that a signed envelope opens only when its format, key, signature and payload all pass,
 * and that the first check to fail gives the reported text. Signed makes a fresh key and builds
 * envelopes with it; failure opens one as a Doc and turns the outcome into a single string. The
 * expected order is format, public key, signature decoding, signature length, signature match,
 * then payload decoding and JSON. The last tests cover the public key parser and the envelope's
 * own JSON form.
 */
#include "core/base/envelope.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"

namespace kvr {
namespace {

struct Doc {
  std::string name;
};

}  // namespace

// The specialization has to stand in a namespace that encloses json, so the unnamed namespace is
// closed before it and opened again after.
template <>
struct json::Record<Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::make_tuple(json::req("name", &Doc::name));
};

namespace {

// Gives the public key as 44 characters of standard base64: 32 bytes make 43 symbols and one "=".
// Tests that cut it to 43 rely on that "=" being the last character.
std::string key_text(const Ed25519SigningKey& key) {
  Ed25519PublicKey pub = key.public_key();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

struct Signed {
  // Must stay declared before key64: members are initialised in declaration order, and key64 is
  // computed from key.
  Ed25519SigningKey key = Ed25519SigningKey::generate();
  std::string key64 = key_text(key);

  // Signs the payload text as it will be carried.
  Envelope make(std::string_view document, std::string format = "kvr-doc") const {
    Envelope e;
    e.format = std::move(format);
    e.kid = "k1";
    e.payload = base64url_encode(document);
    // Signs the base64url text already stored in payload, so payload has to be set first. Neither
    // format nor kid goes into the signature.
    e.sig = base64url_encode(key.sign(e.payload));
    return e;
  }
};

// The outermost text and, under a context, the cause's text: "context / cause".
std::string failure(const Envelope& e, std::string_view key64,
                    std::string_view format = "kvr-doc") {
  try {
    Doc d = open_envelope<Doc>(e, format, key64);
    return "ok:" + d.name;
  } catch (const Error& err) {
    std::string out = err.text();
    // Without a context, text() is already the cause's own text, and adding the cause would repeat
    // it.
    if (!err.contexts().empty()) out += " / " + cause_text(err.cause());
    return out;
  }
}

std::string strip_position(std::string text) {
  auto at = text.find(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(Envelope, OpensAGoodEnvelopeAndIgnoresKid) {
  Signed s;
  Envelope e = s.make(R"({"name":"catalogue"})");
  EXPECT_EQ(failure(e, s.key64), "ok:catalogue");
  // kid is outside the signed text and doesn't choose the key, which the caller passes in, so even
  // an empty one opens.
  e.kid = "anything else at all";
  EXPECT_EQ(failure(e, s.key64), "ok:catalogue");
  e.kid = "";
  EXPECT_EQ(failure(e, s.key64), "ok:catalogue");
}

TEST(Envelope, SignatureAcceptedWithOrWithoutPadding) {
  Signed s;
  Envelope e = s.make(R"({"name":"x"})");
  // 64 bytes are 21 groups of three, giving 84 symbols, and one byte over, giving 2 more: 86
  // without padding.
  ASSERT_EQ(e.sig.size(), 86u);
  Envelope padded = e;
  padded.sig += "==";
  EXPECT_EQ(failure(padded, s.key64), "ok:x");
  padded.sig += "====";  // any number of "=" is removed
  EXPECT_EQ(failure(padded, s.key64), "ok:x");
}

TEST(Envelope, PaddedPayloadIsVerifiedWithItsPaddingAndDecodedWithout) {
  Signed s;
  std::string doc = R"({"name":"ab"})";  // 13 bytes: two "=" in padded form
  Envelope e;
  e.format = "kvr-doc";
  e.kid = "k";
  e.payload = base64url_encode(doc) + "==";
  e.sig = base64url_encode(s.key.sign(e.payload));
  EXPECT_EQ(failure(e, s.key64), "ok:ab");
  // Signed without the "=" they carry: the check is over the text as carried.
  e.sig = base64url_encode(s.key.sign(base64url_encode(doc)));
  EXPECT_EQ(failure(e, s.key64), "signature does not match");
}

TEST(Envelope, FailuresInTheirFixedOrder) {
  Signed s;
  Envelope good = s.make(R"({"name":"x"})");
  std::string other_key = key_text(Ed25519SigningKey::generate());
  std::string wrong_sig = base64url_encode(Ed25519SigningKey::generate().sign(good.payload));

  struct Case {
    const char* what;
    Envelope envelope;
    std::string key;
    std::string expected;
  };
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  // Rows with two broken parts show which check comes first. Cutting the key to 43 characters
  // drops its "=", and that is reported before the unusable signature "+++". The signature cut to
  // 84 symbols decodes to 63 bytes and the one with "AAAA" added to 67, so both reach the length
  // check. The last row puts a bad symbol in the payload, yet the mismatch is reported, because
  // the payload isn't decoded before its signature has matched.
  std::vector<Case> cases = {
      {"format differs, signature broken too", with([&](Envelope& e) {
         e.format = "kvr-other";
         e.sig = wrong_sig;
       }),
       s.key64, "expected a kvr-doc, got kvr-other"},
      {"format differs, key broken too", with([](Envelope& e) { e.format = "kvr-doc2"; }), "!",
       "expected a kvr-doc, got kvr-doc2"},
      {"key broken, signature not base64url", with([](Envelope& e) { e.sig = "+++"; }),
       s.key64.substr(0, 43), "public key base64 / invalid length"},
      {"signature text in the standard alphabet", with([](Envelope& e) { e.sig[10] = '+'; }),
       s.key64, "base64url / invalid symbol 43 at offset 10"},
      {"signature with a slash", with([](Envelope& e) { e.sig[0] = '/'; }), s.key64,
       "base64url / invalid symbol 47 at offset 0"},
      {"signature short", with([](Envelope& e) { e.sig = e.sig.substr(0, 84); }), s.key64,
       "signature must be 64 bytes"},
      {"signature long", with([](Envelope& e) { e.sig += "AAAA"; }), s.key64,
       "signature must be 64 bytes"},
      {"signature of another key", with([&](Envelope& e) { e.sig = wrong_sig; }), s.key64,
       "signature does not match"},
      {"verified with another key", good, other_key, "signature does not match"},
      {"payload altered and no longer base64url", with([](Envelope& e) { e.payload += "+"; }),
       s.key64, "signature does not match"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.envelope, c.key), c.expected) << c.what;
  }
}

TEST(Envelope, SignatureOverTheDecodedDocumentDoesNotMatch) {
  Signed s;
  std::string doc = R"({"name":"x"})";
  Envelope e = s.make(doc);
  e.sig = base64url_encode(s.key.sign(doc));
  EXPECT_EQ(failure(e, s.key64), "signature does not match");
}

TEST(Envelope, SignedPayloadIsDecodedAndReadAfterTheSignature) {
  Signed s;
  // Signs whatever payload text it is given, even one that isn't base64url, so a failure comes
  // from the steps after the signature check.
  auto signed_text = [&](std::string payload) {
    Envelope e;
    e.format = "kvr-doc";
    e.kid = "k";
    e.payload = std::move(payload);
    e.sig = base64url_encode(s.key.sign(e.payload));
    return e;
  };
  EXPECT_EQ(failure(signed_text("e30+"), s.key64), "base64url / invalid symbol 43 at offset 3");
  EXPECT_EQ(failure(s.make("{\"name\":\"x\"}\n \t\r"), s.key64), "ok:x");
  EXPECT_EQ(strip_position(failure(s.make(R"({"name":"x"} {})"), s.key64)),
            "payload JSON / trailing characters");
  EXPECT_EQ(strip_position(failure(s.make(R"({"nom":"x"})"), s.key64)),
            "payload JSON / missing field `name`");
  EXPECT_EQ(strip_position(failure(s.make(R"({"name":"x","name":"y"})"), s.key64)),
            "payload JSON / duplicate field `name`");
  EXPECT_EQ(strip_position(failure(s.make("{\"name\":\"\xff\"}"), s.key64)),
            "payload JSON / invalid unicode code point");
}

TEST(VerifyingKey, TextAndPointRules) {
  Signed s;
  std::string point_y2(32, '\0');
  point_y2[0] = 2;  // not on the curve; OpenSSL itself would take it
  std::string neutral(32, '\0');
  neutral[0] = 1;

  // Every symbol value of a key's last symbol is a multiple of four: +1 sets a stray low bit.
  std::string stray = s.key64;
  // The 43rd symbol holds the last 4 of 256 bits and two zero bits. Stepping the character by one
  // stays within the alphabet, since Z, z and 9 have the values 25, 51 and 61, which aren't
  // multiples of four.
  stray[42] = char(stray[42] + 1);

  // The first six bits of 0xfb bytes are 62, written "-" (code 45) in base64url, so that row shows
  // that keys need the standard alphabet. The keys of 31 and 33 bytes decode well and fail only at
  // the size check.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {s.key64, "ok"},
      {stray,
       fmt::format("public key base64 / invalid last symbol {} at offset 42", int(stray[42]))},
      {s.key64.substr(0, 43), "public key base64 / invalid length"},
      {s.key64.substr(0, 43) + "==", "public key base64 / invalid length"},
      {base64url_encode(std::string(32, char(0xfb))) + "=",
       "public key base64 / invalid symbol 45 at offset 0"},
      {base64_encode(std::string(31, '\x09')), "public key must be 32 bytes"},
      {base64_encode(std::string(33, '\x09')), "public key must be 32 bytes"},
      {base64_encode(point_y2), "public key is not a point of the Ed25519 curve"},
      {base64_encode(neutral), "ok"},  // small order keys are not refused on their own
  };
  for (const Case& c : cases) {
    std::string got = "ok";
    try {
      parse_verifying_key(c.text);
    } catch (const Error& e) {
      got = e.text();
      if (!e.contexts().empty()) got += " / " + cause_text(e.cause());
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(Envelope, ReadersApplyTheRecordRules) {
  // Members are found by name in any order and unknown ones are skipped; an array is read in the
  // order format, kid, payload, sig. The rows that succeed spell the same four values, so one
  // comparison in the loop serves them.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"format":"f","kid":"k","payload":"p","sig":"s"})", "ok"},
      {R"( {"sig":"s","alg":{"x":[1]},"payload":"p","kid":"k","format":"f"} )", "ok"},
      {R"(["f","k","p","s"])", "ok"},
      {R"({"format":"f","payload":"p","sig":"s"})", "missing field `kid`"},
      {R"({"format":"f","kid":"k","payload":"p","sig":"s","kid":"j"})", "duplicate field `kid`"},
      {R"({"format":"f","kid":1,"payload":"p","sig":"s"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["f","k","p"])", "invalid length 3, expected struct Envelope with 4 elements"},
      {R"("envelope")", "invalid type: string \"envelope\", expected struct Envelope"},
      {R"({"format":"f","kid":"k","payload":"p","sig":"s"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    std::string got = "ok";
    try {
      Envelope e = read_envelope(std::string_view(c.text));
      EXPECT_EQ(e, (Envelope{"f", "k", "p", "s"}));
    } catch (const Error& e) {
      got = strip_position(e.text());
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // From a parsed reply the last of a repeated member wins.
  json::Value reply =
      json::Value::parse(R"({"format":"f","kid":"a","kid":"k","payload":"p","sig":"s"})");
  EXPECT_EQ(read_envelope(reply), (Envelope{"f", "k", "p", "s"}));
  EXPECT_THROW(read_envelope(json::Value::parse(R"({"format":"f"})")), Error);
}

TEST(Envelope, WriterIndentsAndReadsBack) {
  // The quote in kid and the newline in sig make the writer escape them, and reading the text back
  // must undo that.
  Envelope e{"kvr-catalogue", "k\"1", "payload-_", "sig\n"};
  std::string text = write_envelope(e);
  EXPECT_EQ(text,
            "{\n  \"format\": \"kvr-catalogue\",\n  \"kid\": \"k\\\"1\",\n"
            "  \"payload\": \"payload-_\",\n  \"sig\": \"sig\\n\"\n}");
  EXPECT_EQ(read_envelope(std::string_view(text)), e);
}

}  // namespace
}  // namespace kvr
