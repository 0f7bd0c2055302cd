/*
 * Checks how JSON text and parsed values are turned into C++ records and back. json::Record<T>
 * lists a type's members in a tuple, which the reader uses to find and check them and the writer
 * to order them. Reading text directly refuses a repeated member, while going through json::parse
 * keeps the last one. Sample brings together the different field rules, Inner adds nesting, and
 * Stamp covers 128-bit integers.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include "core/base/environment.hpp"

namespace kvr {
namespace {

struct Inner {
  std::string label;
  uint16_t port = 0;
};

struct Sample {
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> note;
  int32_t x = 0;
  std::vector<Inner> inner;
  bool flag = false;
  Environment env = Environment::Production;
};

}  // namespace

template <>
struct json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(req("label", &Inner::label), req("port", &Inner::port));
};

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The tuple's order is both the writing order and the position in array form. A missing req
  // member is an error, opt becomes an empty optional when absent or null, and def may be absent.
  // The third argument true on flag makes the writer leave it out while it has its default, false.
  static constexpr auto fields = std::make_tuple(
      req("name", &Sample::name), req("size", &Sample::size), opt("note", &Sample::note),
      req("x", &Sample::x), def("inner", &Sample::inner), def("flag", &Sample::flag, true),
      def("env", &Sample::env));
};

namespace {

// Strips the reader's " at line L column C" so the table can state messages alone.
std::string message_of(std::string_view text) {
  try {
    json::read<Sample>(text);
  } catch (const Error& e) {
    std::string m = e.text();
    // Searches from the end because the message can quote the input, and a quoted string could
    // itself contain " at line ".
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
  }
  return "ok";
}

// 18446744073709551615 is the largest u64; one more is treated as floating point, with its digits
// quoted as written, and 1e3 is refused although its value is whole. 70000 is over the u16 limit
// of 65535. In array form the def fields at the end may be left out, so four elements suffice, but
// two stop before the required x, and an eighth counts as trailing characters.
TEST(JsonRecord, ReaderRules) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":"a","size":1,"x":-2})", "ok"},
      {R"( {"x":0, "size":1, "name":"a", "extra": {"deep": [1, {"y": null}]}} )", "ok"},
      {R"({"name":"a","size":1,"x":0,"name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","x":0})", "missing field `size`"},
      {R"({"name":"a","size":1,"x":0,"note":null})", "ok"},
      {R"({"name":null,"size":1,"x":0})", "invalid type: null, expected a string"},
      {R"({"name":"a","size":-1,"x":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","size":1.5,"x":0})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"a","size":1e3,"x":0})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"name":"a","size":18446744073709551616,"x":0})",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"name":"a","size":18446744073709551615,"x":0})", "ok"},
      {R"({"name":"a","size":1,"x":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"a","size":1,"x":0,"inner":[{"label":"l","port":70000}]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","size":1,"x":0,"inner":[{"label":"l"}]})", "missing field `port`"},
      {R"({"name":"a","size":"1","x":0})", "invalid type: string \"1\", expected u64"},
      {R"({"name":"a","size":1,"x":0,"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"a","size":1,"x":0,"env":"test"})",
       "unknown variant `test`, expected `production` or `staging`"},
      {R"([1,2])", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(["a",1,null,3])", "ok"},
      {R"(["a",1,null,3,[],true,"staging"])", "ok"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 7 elements"},
      {R"(["a",1,null,3,[],true,"staging",9])", "trailing characters"},
      {R"({"name":"a","size":1,"x":0} x)", "trailing characters"},
      {R"({"name":"a","size":1,"x":0}{})", "trailing characters"},
      {"{\"name\":\"a\",\"size\":1,\"x\":0}\n\t \r", "ok"},
      {R"({"name":"a","size":1,"x":0,})", "trailing comma"},
      {"", "EOF while parsing a value"},
      {R"({"name":"a\u0000b","size":1,"x":0})", "ok"},
      {"{\"name\":\"a\x01\",\"size\":1,\"x\":0}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"name\":\"\xff\",\"size\":1,\"x\":0}", "invalid unicode code point"},
      {R"({"name":"\ud800","size":1,"x":0})", "unexpected end of hex escape"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(JsonRecord, ErrorsCarryLineAndColumn) {
  try {
    json::read<Sample>("{\n  \"name\": \"a\",\n  \"name\": \"b\"}");
    FAIL();
  } catch (const Error& e) {
    // Two spaces and the six characters of "name" with its quotes fill columns 1 to 8 of the third
    // line, so the error points at the colon in column 9.
    EXPECT_EQ(e.text(), "duplicate field `name` at line 3 column 9");
  }
}

TEST(JsonRecord, ValuesReadAsDeclared) {
  Sample s = json::read<Sample>(
      R"({"x":-7,"name":"caf\u00e9 \ud83d\ude00","size":42,"note":"n","inner":[["l",8080]],)"
      R"("env":"staging"})");
  EXPECT_EQ(s.name, "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(s.size, 42u);
  EXPECT_EQ(s.note, "n");
  EXPECT_EQ(s.x, -7);
  ASSERT_EQ(s.inner.size(), 1u);
  EXPECT_EQ(s.inner[0].port, 8080);
  EXPECT_EQ(s.env, Environment::Staging);
  EXPECT_FALSE(json::read<Sample>(R"({"name":"a","size":1,"x":0})").note.has_value());
}

TEST(JsonRecord, ReadFromParsedValueSeesLastDuplicate) {
  // parse merges the two x members before the record reader runs, so 5 is read; json::read on the
  // same text would report a duplicate field.
  json::Value v = json::parse(R"({"name":"a","size":1,"x":0,"x":5})");
  EXPECT_EQ(json::read_value<Sample>(v).x, 5);
}

TEST(JsonRecord, WritersKeepFieldOrderAndOmitDefaultsOnlyWhereAsked) {
  Sample s;
  s.name = "n\"q";
  s.size = 3;
  s.x = -1;
  s.inner = {{"l", 1}};
  // flag is false here and is left out, while the unset note is still written as null and env with
  // its default.
  EXPECT_EQ(json::write_compact(s),
            R"({"name":"n\"q","size":3,"note":null,"x":-1,"inner":[{"label":"l","port":1}],)"
            R"("env":"production"})");
  // Now flag differs from its default and appears; the emptied inner is written as [] because its
  // def has no third argument.
  s.flag = true;
  s.inner.clear();
  EXPECT_EQ(json::write_pretty(s),
            "{\n  \"name\": \"n\\\"q\",\n  \"size\": 3,\n  \"note\": null,\n  \"x\": -1,\n"
            "  \"inner\": [],\n  \"flag\": true,\n  \"env\": \"production\"\n}");
  EXPECT_EQ(json::read<Sample>(json::write_pretty(s)).flag, true);
}

TEST(JsonValue, FreeFormKeepsLastDuplicateAndSortsKeys) {
  json::Value v = json::parse(R"({"b":1,"a":{"z":1,"y":2},"b":3})");
  EXPECT_EQ(v.dump(), R"({"a":{"y":2,"z":1},"b":3})");
  json::Writer w(2);
  w.value(json::parse(R"({"k":[1,{"m":"\n"}],"e":{}})"));
  EXPECT_EQ(w.take(),
            "{\n  \"e\": {},\n  \"k\": [\n    1,\n    {\n      \"m\": \"\\n\"\n    }\n  ]\n}");
}

TEST(JsonValue, NumbersKeepTheirKind) {
  // The three need different kinds: 2^64-1 fits only unsigned, -2^63 only signed, and the last has
  // a fraction.
  json::Value v = json::parse(R"([18446744073709551615,-9223372036854775808,1.5])");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[1].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[2].is_number_float());
}

TEST(JsonValue, DeepNestingIsRefused) {
  std::string deep(200, '[');
  // The brackets are balanced, so the nesting depth of 200 is the only reason for refusal.
  deep += std::string(200, ']');
  EXPECT_THROW(json::parse(deep), Error);
}

struct Stamp {
  json::Int128 ns = 0;
};

}  // namespace

template <>
struct json::Record<Stamp> {
  static constexpr std::string_view name = "Stamp";
  static constexpr auto fields = std::make_tuple(req("ns", &Stamp::ns));
};

namespace {

TEST(JsonRecord, Int128RoundTrips) {
  // Covers zero, both ends of the signed 128-bit range, -2^127 and 2^127-1, and an ordinary value.
  // Comparing the text shows that no digit is lost.
  for (const char* text :
       {R"({"ns":0})", R"({"ns":-170141183460469231731687303715884105728})",
        R"({"ns":170141183460469231731687303715884105727})", R"({"ns":1767139200123456789})"}) {
    EXPECT_EQ(json::write_compact(json::read<Stamp>(text)), text);
  }
  // 2^127, one above the largest value, is refused rather than wrapped.
  EXPECT_THROW(json::read<Stamp>(R"({"ns":170141183460469231731687303715884105728})"), Error);
}

}  // namespace
}  // namespace kvr
