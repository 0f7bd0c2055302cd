// Links of the launcher's URL scheme: "kvr://library" (or the bare "kvr://") asks for the
// library, "kvr://game/<id>" for one game's page. One parser decides what a text asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr {

// What a link asks for: the library (no id) or one game's page. The id is not looked up in the
// catalogue: the page decides what to do with an id it does not know.
struct DeepLink {
  std::optional<std::string> game;  // ASCII letters, digits, "-" and "_"; at least one
  bool operator==(const DeepLink&) const = default;
};

// The link a text asks for, or none. Surrounding Unicode white space is ignored; the prefix
// "kvr://" is exact and lower case; anything from "?" or "#" on is ignored, as are slashes at
// either end; no percent-decoding.
std::optional<DeepLink> parse_deep_link(std::string_view text);

// The form the page reads: "library", or "game:" followed by the id.
std::string deep_link_text(const DeepLink& link);
// The link a text of that form names; none for any other text.
std::optional<DeepLink> deep_link_from_text(std::string_view text);

}  // namespace kvr
