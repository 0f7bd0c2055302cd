/*
 * Reads JSON text by pulling one token at a time and writes it back through an appending writer,
 * with the codecs converting single values between the two. A reader keeps a byte position that
 * moves forward only, plus a stack with one flag per open container that decides whether a comma
 * is due. Callers peek at the kind, then consume exactly one value after each key or element,
 * because the next call expects a comma or a closing bracket there. The writer mirrors this with
 * its own stack, so separators and indentation come from the nesting and not from the caller.
 * Failures are thrown as errors carrying the line and column reached.
 */
#include "core/base/json.hpp"

#include <charconv>
#include <cmath>

namespace kvr::json {

namespace {

// Bounds the recursion of `read_any` and `skip_value`, which descend through `begin_array` and
// `begin_object`: 128 open containers are accepted, the 129th throws.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes one code point in one to four bytes. 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3
// and 0x80 | 0x29 gives A9. Surrogates are not checked here; `read_string` combines or refuses
// them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // Lead bytes 0x80 to 0xBF are continuation bytes, and C0 and C1 could only start overlong
  // two-byte forms, so all of them get 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  // After E0 a second byte below A0 would be an overlong form; after ED one from A0 up would
  // encode a surrogate.
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  // After F0 a second byte below 90 is overlong; after F4 one from 90 up would exceed U+10FFFF.
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

void write_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// ---- Reader ----

Error Reader::error(std::string_view message) const {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message_error(fmt::format("{} at line {} column {}", message, line, pos_ - line_start));
}

Error Reader::value_error(std::string_view unexpected, std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error Reader::type_error(std::string_view expected) {
  // Has to run before `error`, so that the reported position lies after a scalar that was
  // consumed. If that scalar is itself malformed, its syntax error is thrown in place of the type
  // error.
  std::string unexpected = describe_next();
  return error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

std::string Reader::describe_next() {
  switch (peek_kind()) {
    case Kind::Null:
      read_null();
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", read_bool());
    case Kind::Number: {
      NumberToken t = read_number();
      return fmt::format("{} `{}`", t.integer ? "integer" : "floating point", t.text);
    }
    // Dumping through `Value` puts the quotes and escapes back, so the message shows the string as
    // JSON.
    case Kind::String:
      return fmt::format("string {}", Value(read_string()).dump(-1, ' ', false,
                                                                Value::error_handler_t::replace));
    // Containers are only named, not consumed; the position stays at the opening bracket.
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

char Reader::next_char() {
  if (pos_ >= text_.size()) throw error("EOF while parsing a value");
  return text_[pos_++];
}

// Decides on the first character alone, so `nul` still counts as Null here and fails later in
// `read_null`. White space is consumed, the token is not.
Kind Reader::peek_kind() {
  skip_ws();
  if (pos_ >= text_.size()) throw error("EOF while parsing a value");
  char c = text_[pos_];
  switch (c) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      throw error("expected value");
  }
}

// Does not look at what follows the word: `nullx` passes here, and the `x` is refused by the next
// separator check or by `finish`.
void Reader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) throw error("expected ident");
  pos_ += word.size();
}

void Reader::read_null() {
  skip_ws();
  expect_literal("null");
}

bool Reader::read_bool() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

// Checks the grammar without converting, leaving each codec to choose its own width. `-12.5e3`
// gives negative = true and integer = false; `01`, `1.` and a lone `-` throw. The token's text is
// a view into the input, so it must not outlive it.
NumberToken Reader::read_number() {
  skip_ws();
  size_t start = pos_;
  NumberToken t;
  t.integer = true;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (pos_ < text_.size() && text_[pos_] == '-') {
    t.negative = true;
    ++pos_;
  }
  if (!digit()) throw error("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before a fraction, an exponent or the end of the number.
    if (digit()) throw error("invalid number");
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    t.integer = false;
    ++pos_;
    if (!digit()) throw error("invalid number");
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    t.integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) throw error("invalid number");
    while (digit()) ++pos_;
  }
  t.text = text_.substr(start, pos_ - start);
  return t;
}

std::string Reader::read_string() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') throw error("expected string");
  ++pos_;
  std::string out;
  // Reads exactly four hex digits and moves past them; "00e9" builds up to 0xE9.
  auto hex4 = [&]() -> uint32_t {
    if (pos_ + 4 > text_.size()) throw error("EOF while parsing a string");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        throw error("invalid escape");
      }
    }
    return v;
  };
  for (;;) {
    if (pos_ >= text_.size()) throw error("EOF while parsing a string");
    // Unsigned, because with a signed `char` bytes from 0x80 up would be negative and fall under
    // the control character test.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) throw error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      ++pos_;
      char e = next_char();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw error("lone leading surrogate in hex escape");
          // A high surrogate needs a second escape right behind it. For D83D and DE00 the sum is
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") throw error("unexpected end of hex escape");
            pos_ += 2;
            uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          throw error("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      // A run of plain characters at once: hashes and paths are nothing else.
      size_t end = pos_ + 1;
      while (end < text_.size()) {
        const auto d = static_cast<unsigned char>(text_[end]);
        if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
        ++end;
      }
      out.append(text_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    size_t n = utf8_sequence(text_, pos_);
    if (n == 0) throw error("invalid unicode code point");
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

// `leave` undoes this when `next_key` or `next_element` meets the closing bracket, so the depth
// follows the nesting and not the total number of containers.
void Reader::enter() {
  if (++depth_ > kMaxDepth) throw error("recursion limit exceeded");
}

void Reader::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') throw error("expected `{`");
  ++pos_;
  enter();
  first_.push_back(true);
}

// After true the caller must consume the member's value before calling again. Duplicate keys are
// not noticed here; that is left to the caller.
bool Reader::next_key(std::string& key) {
  skip_ws();
  if (pos_ >= text_.size()) throw error("EOF while parsing an object");
  if (text_[pos_] == '}') {  // "{"a":1,}" was refused at the comma
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  // The flag is true only until the first member, so `{,` is not taken as a separator and fails as
  // a bad key.
  if (!first_.back()) {
    if (text_[pos_] != ',') throw error("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') throw error("trailing comma");
  }
  first_.back() = false;
  skip_ws();
  if (pos_ >= text_.size()) throw error("EOF while parsing an object");
  if (text_[pos_] != '"') throw error("key must be a string");
  key = read_string();
  skip_ws();
  if (pos_ >= text_.size()) throw error("EOF while parsing an object");
  if (text_[pos_] != ':') throw error("expected `:`");
  ++pos_;
  return true;
}

void Reader::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') throw error("expected `[`");
  ++pos_;
  enter();
  first_.push_back(true);
}

// Returning true promises only that a value is due, not that one is there: for `[1,,2]` the second
// comma is refused by `peek_kind` when the caller reads the element.
bool Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) throw error("EOF while parsing a list");
  if (text_[pos_] == ']') {  // "[1,]" was refused at the comma
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') throw error("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') throw error("trailing comma");
  }
  first_.back() = false;
  return true;
}

// Consumes the value with the same checks as a real read, so malformed text inside an ignored
// member still fails.
void Reader::skip_value() {
  switch (peek_kind()) {
    case Kind::Null:
      read_null();
      break;
    case Kind::Bool:
      read_bool();
      break;
    case Kind::Number:
      read_number();
      break;
    case Kind::String:
      read_string();
      break;
    case Kind::Array:
      begin_array();
      while (next_element()) skip_value();
      break;
    case Kind::Object: {
      begin_object();
      std::string key;
      while (next_key(key)) skip_value();
      break;
    }
  }
}

// Builds the tree recursively. Integers keep full precision where 64 bits allow it: negative ones
// become int64, others uint64.
Value Reader::read_any() {
  switch (peek_kind()) {
    case Kind::Null:
      read_null();
      return nullptr;
    case Kind::Bool:
      return read_bool();
    case Kind::Number: {
      NumberToken t = read_number();
      if (t.integer) {
        if (t.negative) {
          int64_t v = 0;
          auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
          if (ec == std::errc() && p == t.text.data() + t.text.size()) return v;
        } else {
          uint64_t v = 0;
          auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
          if (ec == std::errc() && p == t.text.data() + t.text.size()) return v;
        }
      }
      // Reached by fractions, exponents and integers that overflowed above; 18446744073709551616
      // becomes about 1.8e19. The copy supplies the terminating zero `strtod` needs, which a view
      // into the text lacks.
      double d = std::strtod(std::string(t.text).c_str(), nullptr);
      // `1e999` converts to infinity, which JSON cannot express.
      if (!std::isfinite(d)) throw error("number out of range");
      return d;
    }
    case Kind::String:
      return read_string();
    case Kind::Array: {
      Value out = Value::array();
      begin_array();
      while (next_element()) out.push_back(read_any());
      return out;
    }
    case Kind::Object: {
      Value out = Value::object();
      begin_object();
      std::string key;
      while (next_key(key)) out[key] = read_any();
      return out;
    }
  }
  return nullptr;
}

// Without this call, text such as `1 2` would be accepted as 1.
void Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) throw error("trailing characters");
}

Value parse(std::string_view text) {
  Reader r(text);
  Value v = r.read_any();
  r.finish();
  return v;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence(s, i);
    // Advances by one byte, so a cut-off sequence gives one replacement per byte: E2 82 at the end
    // becomes two U+FFFD.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- Writer ----

void Writer::newline() {
  out_ += '\n';
  out_.append(has_items_.size() * size_t(indent_), ' ');
}

// Runs before every key and value to place the comma and line break. A value right after its key
// gets neither, since `key` already placed them; a value at the top level has no container and
// needs none.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indent_) newline();
}

void Writer::open(char c) {
  // The separator belongs to the parent, so it must be written before the new level is pushed.
  before_value();
  out_ += c;
  has_items_.push_back(false);
}

void Writer::close(char c) {
  bool items = has_items_.back();
  // Popped before the line break, so the closing bracket lines up with the parent's level. An
  // empty container stays on one line as `{}` or `[]`.
  has_items_.pop_back();
  if (items && indent_) newline();
  out_ += c;
}

void Writer::key(std::string_view name) {
  before_value();
  write_escaped(out_, name);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  write_escaped(out_, s);
}

// The token is appended unescaped, so it must already be valid JSON.
void Writer::raw(std::string_view token) {
  before_value();
  out_ += token;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, item] : v.items()) {
        key(k);
        value(item);
      }
      end_object();
      break;
    case Value::value_t::array:
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
      break;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null use the library's own text.
      raw(v.dump());
  }
}

// ---- codecs ----

double Codec<double>::read(Reader& r) {
  if (r.peek_kind() != Kind::Number) throw r.type_error("f64");
  NumberToken t = r.read_number();
  return std::strtod(std::string(t.text).c_str(), nullptr);
}

// The library keeps a fraction on whole numbers (1.0 and not 1) and writes non-finite ones as
// null.
void Codec<double>::write(Writer& w, double d) { w.raw(Value(d).dump()); }

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& p) {
  // The writer copies high bytes unchecked, so a path that is not valid UTF-8 has to be refused
  // here.
  if (!valid_utf8(p.native())) throw message_error("path contains invalid UTF-8 characters");
  w.string(p.native());
}

namespace detail {

// Supplies the type names for the integer codec's messages; 128 bits falls to the default case.
std::string_view int_name(bool is_signed, int bits) {
  switch (bits) {
    case 8:
      return is_signed ? "i8" : "u8";
    case 16:
      return is_signed ? "i16" : "u16";
    case 32:
      return is_signed ? "i32" : "u32";
    case 64:
      return is_signed ? "i64" : "u64";
    default:
      return is_signed ? "i128" : "u128";
  }
}

// Returns false for an empty text, a lone `-`, a non-digit or a value out of range, and leaves
// `out` untouched then. 39 digits are enough for 2^127.
bool parse_int128(std::string_view text, Int128& out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 39) return false;
  UInt128 v = 0;
  // The negative side reaches one further, to -2^127.
  const UInt128 limit = negative ? (UInt128)1 << 127
                                           : ((UInt128)1 << 127) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    UInt128 next = v * 10 + unsigned(c - '0');
    // Dividing back reveals a wrap of the unsigned product, which the limit comparison alone could
    // miss.
    if (next / 10 != v || next > limit) return false;
    v = next;
  }
  if (v == 0) {
    out = 0;
  } else {
    // -2^127 has no positive counterpart in Int128, so v - 1 is negated and 1 taken off
    // afterwards. Zero is handled apart because v - 1 would wrap.
    out = negative ? -static_cast<Int128>(v - 1) - 1 : static_cast<Int128>(v);
  }
  return true;
}

std::string int128_text(Int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Adding 1 before negating keeps the smallest value from overflowing; the 1 is restored in
  // unsigned arithmetic. For -5: -(-4) + 1 = 5.
  UInt128 u = negative ? (UInt128)(-(v + 1)) + 1 : (UInt128)v;
  std::string out;
  while (u) {
    out.insert(out.begin(), char('0' + int(u % 10)));
    u /= 10;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace detail

}  // namespace kvr::json
