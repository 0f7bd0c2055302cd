// JSON records: one pull reader and one writer that every record of the launcher goes through.
//
// Reading rules, applied once here for every record: members in any order, unknown members
// skipped, a member given twice fails with "duplicate field `{}`", a missing required member
// with "missing field `{}`", a missing or null optional member is none, and an array of the
// member values in field order is accepted in place of the object. Free-form values are held as
// nlohmann::json (objects ordered by key; a key given twice keeps its last value).
//
// A record declares its fields once by specialising Record<T>:
//
//   template <> struct json::Record<Patch> {
//     static constexpr std::string_view name = "Patch";
//     static constexpr auto fields = std::make_tuple(
//         json::req("from", &Patch::from), json::req("key", &Patch::key), ...);
//   };
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace kvr::json {

using Value = nlohmann::json;

// 128-bit integers (file times in nanoseconds); the extension keyword keeps -Wpedantic quiet.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct NumberToken {
  std::string_view text;
  bool integer = false;  // no fraction and no exponent
  bool negative = false;
};

// Pull reader over one JSON text. Errors carry " at line {} column {}" like the reader's
// position in the text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Kind peek_kind();  // after white space; fails on a token that starts no value
  void read_null();
  bool read_bool();
  std::string read_string();
  NumberToken read_number();

  void begin_object();
  bool next_key(std::string& key);  // false at the closing brace, which it consumes
  void begin_array();
  bool next_element();  // false at the closing bracket, which it consumes

  void skip_value();
  Value read_any();
  void finish();  // only white space may follow the value

  Error error(std::string_view message) const;
  // Consumes the next value and describes it: "invalid type: {}, expected {}".
  Error type_error(std::string_view expected);
  Error value_error(std::string_view unexpected, std::string_view expected) const;

 private:
  void skip_ws();
  char next_char();
  void expect_literal(std::string_view word);
  std::string describe_next();
  void enter();
  void leave() { --depth_; }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;  // per open array or object: no element read yet
};

// Compact or pretty (two spaces per level, no final line feed) text output.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) { out_.reserve(128); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view s);
  void raw(std::string_view token);  // a number, true, false or null
  void value(const Value& v);        // free-form value, objects in key order
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void newline();

  std::string out_;
  int indent_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

enum class Presence { Required, Optional, Default };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
  bool omit_default = false;  // written only when it differs from its default
};

// Required: missing is an error.
template <class T, class M>
constexpr Field<T, M> req(std::string_view name, M T::*member) {
  return {name, member, Presence::Required};
}
// Optional: missing (or null, for optional types) is none; in the array form it must be there.
template <class T, class M>
constexpr Field<T, M> opt(std::string_view name, M T::*member) {
  return {name, member, Presence::Optional};
}
// Defaulted: missing keeps the member's default, in the object and in the array form.
template <class T, class M>
constexpr Field<T, M> def(std::string_view name, M T::*member, bool omit_default = false) {
  return {name, member, Presence::Default, omit_default};
}

template <class T>
struct Record;  // specialised by each record type

template <class T>
concept IsRecord = requires { Record<T>::fields; };

template <class T, class Enable = void>
struct Codec;  // read(Reader&) and write(Writer&, const T&) for each type

// Enumerations written as texts specialise EnumNames<E> with `name` and `names`.
template <class E>
struct EnumNames;
template <class E>
concept IsNamedEnum = requires { EnumNames<E>::names; };

// ---- whole documents ----

template <class T>
T read(std::string_view text) {
  Reader r(text);
  T value = Codec<T>::read(r);
  r.finish();
  return value;
}

// From an already parsed value (a member given twice was already reduced to its last one).
template <class T>
T read_value(const Value& v) {
  return read<T>(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

template <class T>
std::string write_compact(const T& value) {
  Writer w(0);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::string write_pretty(const T& value) {
  Writer w(2);
  Codec<T>::write(w, value);
  return w.take();
}

// The record as a free-form value, as the page receives it (objects ordered by key).
template <class T>
Value to_value(const T& value) {
  return Value::parse(write_compact(value));
}

Value parse(std::string_view text);  // any value, with this module's strictness

bool valid_utf8(std::string_view s);
// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// ---- codecs ----

template <>
struct Codec<std::string> {
  static std::string read(Reader& r) {
    if (r.peek_kind() != Kind::String) throw r.type_error("a string");
    return r.read_string();
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r) {
    if (r.peek_kind() != Kind::Bool) throw r.type_error("a boolean");
    return r.read_bool();
  }
  static void write(Writer& w, bool b) { w.raw(b ? "true" : "false"); }
};

template <>
struct Codec<double> {
  static double read(Reader& r);
  static void write(Writer& w, double d);
};

namespace detail {
template <class T>
constexpr bool kJsonInteger =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, Int128>;

// Types whose defaults the writer may compare against (to leave defaulted members out).
template <class T>
constexpr bool kPlainComparable =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>;
template <class T>
constexpr bool kPlainComparable<std::optional<T>> = kPlainComparable<T>;

std::string_view int_name(bool is_signed, int bits);
// Parses an integer token into a 128-bit value; false when it does not fit.
bool parse_int128(std::string_view text, Int128& out);
std::string int128_text(Int128 v);
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<detail::kJsonInteger<T>>> {
  static T read(Reader& r) {
    constexpr auto expected = [] {
      return detail::int_name(std::is_same_v<T, Int128> || std::is_signed_v<T>,
                              int(sizeof(T) * 8));
    };
    if (r.peek_kind() != Kind::Number) throw r.type_error(expected());
    NumberToken tok = r.read_number();
    Int128 v = 0;
    // Like the reader: integers that fit no 64-bit type are floating point (i128 excepted).
    bool fits = tok.integer && detail::parse_int128(tok.text, v) &&
                (sizeof(T) > 8 || (v >= std::numeric_limits<int64_t>::min() &&
                                   v <= Int128(std::numeric_limits<uint64_t>::max())));
    if (!fits) {
      throw r.error(fmt::format("invalid type: floating point `{}`, expected {}", tok.text,
                                expected()));
    }
    if constexpr (!std::is_same_v<T, Int128>) {
      if (v < Int128(std::numeric_limits<T>::min()) ||
          v > Int128(std::numeric_limits<T>::max())) {
        throw r.value_error(fmt::format("integer `{}`", tok.text), expected());
      }
    }
    return static_cast<T>(v);
  }
  static void write(Writer& w, T v) {
    if constexpr (sizeof(T) > 8) {
      w.raw(detail::int128_text(v));
    } else {
      w.raw(fmt::format("{}", v));
    }
  }
};

template <>
struct Codec<Value> {
  static Value read(Reader& r) { return r.read_any(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <>
struct Codec<std::filesystem::path> {
  static std::filesystem::path read(Reader& r) { return Codec<std::string>::read(r); }
  static void write(Writer& w, const std::filesystem::path& p);  // fails on invalid UTF-8
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(Reader& r) {
    if (r.peek_kind() == Kind::Null) {
      r.read_null();
      return std::nullopt;
    }
    return Codec<T>::read(r);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.raw("null");
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(Reader& r) {
    if (r.peek_kind() != Kind::Array) throw r.type_error("a sequence");
    std::vector<T> out;
    r.begin_array();
    while (r.next_element()) out.push_back(Codec<T>::read(r));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

template <class Map>
struct MapCodec {
  using Mapped = typename Map::mapped_type;
  static Map read(Reader& r) {
    if (r.peek_kind() != Kind::Object) throw r.type_error("a map");
    Map out;
    r.begin_object();
    std::string key;
    while (r.next_key(key)) out.insert_or_assign(key, Codec<Mapped>::read(r));
    return out;
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<Mapped>::write(w, v);
    }
    w.end_object();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::pair<A, B> read(Reader& r) {
    if (r.peek_kind() != Kind::Array) throw r.type_error("a tuple of size 2");
    r.begin_array();
    std::pair<A, B> out;
    if (!r.next_element()) throw r.error("invalid length 0, expected a tuple of size 2");
    out.first = Codec<A>::read(r);
    if (!r.next_element()) throw r.error("invalid length 1, expected a tuple of size 2");
    out.second = Codec<B>::read(r);
    if (r.next_element()) throw r.error("trailing characters");
    return out;
  }
  static void write(Writer& w, const std::pair<A, B>& p) {
    w.begin_array();
    Codec<A>::write(w, p.first);
    Codec<B>::write(w, p.second);
    w.end_array();
  }
};

template <class E>
  requires IsNamedEnum<E>
struct Codec<E> {
  static E read(Reader& r) {
    if (r.peek_kind() != Kind::String) {
      throw r.type_error(fmt::format("enum {}", EnumNames<E>::name));
    }
    std::string s = r.read_string();
    std::string expected;
    for (size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
      if (s == EnumNames<E>::names[i]) return static_cast<E>(i);
      if (i > 0) expected += i + 1 == EnumNames<E>::names.size() ? " or " : ", ";
      expected += fmt::format("`{}`", EnumNames<E>::names[i]);
    }
    throw r.error(fmt::format("unknown variant `{}`, expected {}", s, expected));
  }
  static void write(Writer& w, E e) {
    w.string(std::string(EnumNames<E>::names[static_cast<size_t>(e)]));
  }
};

template <class E>
  requires IsNamedEnum<E>
std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<size_t>(e)];
}

template <class T>
  requires IsRecord<T>
struct Codec<T> {
  static constexpr auto& fields = Record<T>::fields;
  static constexpr size_t kCount = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

  template <class Fn>
  static void each(Fn&& fn) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (fn(std::integral_constant<size_t, I>{}, std::get<I>(fields)), ...);
    }(std::make_index_sequence<kCount>{});
  }

  static T read(Reader& r) {
    T out{};
    Kind kind = r.peek_kind();
    if (kind == Kind::Object) {
      std::array<bool, kCount> seen{};
      r.begin_object();
      std::string key;
      while (r.next_key(key)) {
        bool matched = false;
        each([&](auto index, const auto& field) {
          if (matched || key != field.name) return;
          matched = true;
          if (seen[index]) throw r.error(fmt::format("duplicate field `{}`", field.name));
          seen[index] = true;
          using M = std::decay_t<decltype(out.*(field.member))>;
          out.*(field.member) = Codec<M>::read(r);
        });
        if (!matched) r.skip_value();
      }
      each([&](auto index, const auto& field) {
        if (!seen[index] && field.presence == Presence::Required) {
          throw r.error(fmt::format("missing field `{}`", field.name));
        }
      });
    } else if (kind == Kind::Array) {
      r.begin_array();
      size_t count = 0;
      bool ended = false;
      each([&](auto, const auto& field) {
        if (ended || !r.next_element()) {
          ended = true;
          if (field.presence == Presence::Default) return;
          throw r.error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                    count, Record<T>::name, kCount));
        }
        using M = std::decay_t<decltype(out.*(field.member))>;
        out.*(field.member) = Codec<M>::read(r);
        ++count;
      });
      if (!ended && r.next_element()) throw r.error("trailing characters");
    } else {
      throw r.type_error(fmt::format("struct {}", Record<T>::name));
    }
    return out;
  }

  static void write(Writer& w, const T& value) {
    static const T defaults{};
    w.begin_object();
    each([&](auto, const auto& field) {
      using M = std::decay_t<decltype(value.*(field.member))>;
      if constexpr (detail::kPlainComparable<M>) {
        if (field.omit_default && value.*(field.member) == defaults.*(field.member)) return;
      }
      w.key(field.name);
      Codec<M>::write(w, value.*(field.member));
    });
    w.end_object();
  }
};

}  // namespace kvr::json
