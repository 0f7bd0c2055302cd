/*
 * Reads links into a DeepLink and converts that to and from the page's short form. Parsing narrows
 * a view of the input from the outside in and copies only the id at the end. Both readers accept
 * the same id characters, so whatever parse_deep_link yields survives deep_link_text followed by
 * deep_link_from_text.
 */
#include "core/desktop/deep_link.hpp"

#include <array>
#include <cstdint>

namespace kvr {

namespace {

constexpr std::string_view kPrefix = "kvr://";

// The Unicode White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim_space(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        again = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        again = true;
      }
    }
  }
  return s;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  text = trim_space(text);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  // The query goes before the slashes, so "library/?x" first becomes "library/" and then
  // "library".
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest == "library") return DeepLink{};
  if (!rest.starts_with("game/")) return std::nullopt;
  std::string_view id = rest.substr(5);
  // Anything after the id is dropped: "game/abc/play" gives "abc", while "game//abc" leaves an
  // empty id and is refused.
  id = id.substr(0, id.find('/'));
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return DeepLink{std::string(id)};
}

std::string deep_link_text(const DeepLink& link) {
  return link.game ? "game:" + *link.game : "library";
}

std::optional<DeepLink> deep_link_from_text(std::string_view text) {
  if (text == "library") return DeepLink{};
  if (!text.starts_with("game:")) return std::nullopt;
  text.remove_prefix(5);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return DeepLink{std::string(text)};
}

}  // namespace kvr
