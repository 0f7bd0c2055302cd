// Decoding of a command's arguments: the kinds the page may send, each read from the call's JSON
// object by key. A bad argument refuses the whole call before the command runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace kvr {

// The refusal of a call's arguments; its text goes to the page as it is.
struct ArgRefusal {
  std::string text;
};

// "command {} missing required key {}".
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view problem);

// The arguments of one call. Every reader throws ArgRefusal: a required key that is missing gets
// the missing-key text; a value of the wrong JSON type (null for a required key included) the
// invalid-args text with the JSON decoder's description. An optional key that is missing or null
// is none.
class Args {
 public:
  Args(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  // A non-negative integer that fits in 64 bits.
  std::optional<uint64_t> optional_count(std::string_view key) const;

 private:
  const json::Value* find(std::string_view key) const;
  template <class T>
  T decode(std::string_view key, const json::Value& value) const;
  template <class T>
  T required(std::string_view key) const;
  template <class T>
  std::optional<T> optional(std::string_view key) const;

  std::string_view command_;
  const json::Value& args_;
};

}  // namespace kvr
