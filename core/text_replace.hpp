// Replacing every occurrence of one text in another, for the placeholders the catalogue and the
// product description carry ("{dataDir}", "{slug}") and the entities of property lists.
#pragma once

#include <string>
#include <string_view>

namespace kvr {

// `text` with every occurrence of `from` (not empty) replaced by `to`, scanning left to right;
// what was put in is never scanned again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace kvr
