// Small text helpers: replacing every occurrence of one text in another (the placeholders the
// catalogue and the product description carry, "{dataDir}", "{slug}", and the entities of
// property lists), and the control-character test that names, paths and entries share.
#pragma once

#include <string>
#include <string_view>

namespace kvr {

// `text` with every occurrence of `from` (not empty) replaced by `to`, scanning left to right;
// what was put in is never scanned again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// True when `text` holds NUL or another control character (below 0x20, or 0x7f).
bool has_control_character(std::string_view text);

}  // namespace kvr
