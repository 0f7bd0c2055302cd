/*
 * Turns one key of a call's JSON object into a typed value, or throws ArgRefusal with the finished
 * text for the page. The public readers differ only in the type they ask for: they go through
 * required or optional, which look the key up with find and hand the value to decode. Nothing is
 * remembered between reads, so keys may be read in any order, and a key nobody reads is ignored.
 */
#include "app/commands/command_args.hpp"

#include <fmt/format.h>

namespace kvr {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

const json::Value* Args::find(std::string_view key) const {
  // Arguments that are no object count as having no keys: a required key is then reported as
  // missing and an optional one is none.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

// Through the one JSON decoder, so the page reads the same descriptions as for every record.
// The value is one line of text, so the reader's position adds nothing and is left out.
template <class T>
T Args::decode(std::string_view key, const json::Value& value) const {
  try {
    return json::read<T>(value.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  } catch (const Error& e) {
    std::string problem = e.text();
    if (size_t at = problem.rfind(" at line "); at != std::string::npos) problem.resize(at);
    throw ArgRefusal{invalid_args_text(key, command_, problem)};
  }
}

template <class T>
T Args::required(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value) throw ArgRefusal{missing_key_text(command_, key)};
  return decode<T>(key, *value);
}

template <class T>
std::optional<T> Args::optional(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  return decode<T>(key, *value);
}

std::string Args::text(std::string_view key) const { return required<std::string>(key); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  return optional<std::string>(key);
}

bool Args::flag(std::string_view key) const { return required<bool>(key); }

std::optional<bool> Args::optional_flag(std::string_view key) const { return optional<bool>(key); }

std::optional<uint64_t> Args::optional_count(std::string_view key) const {
  return optional<uint64_t>(key);
}

}  // namespace kvr
