// Deep links as any web page can start them (and a second start passes them on over the bus).
// The parser never throws; a game id it returns is one or more ASCII letters, digits, "-" and
// "_"; white space around a text changes nothing; and the link written out for the page or again
// as a link parses back to the same link.
#include <string>

#include "core/desktop/deep_link.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kvr::fuzz::require;

kvr::fuzz::DeepPoint game_link("a game link parsed");
kvr::fuzz::DeepPoint library_link("a library link parsed");

bool id_ok(const std::string& id) {
  if (id.empty()) return false;
  for (const unsigned char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(kvr::fuzz::text_of(data, size));
  const std::optional<kvr::DeepLink> link = kvr::parse_deep_link(text);
  // U+3000 IDEOGRAPHIC SPACE and a line feed: white space of both kinds.
  require(kvr::parse_deep_link(" \n" + text + "\u3000") == link, "white space around changed it");
  if (!link) return 0;
  const std::string page = kvr::deep_link_text(*link);
  if (link->game) {
    game_link.reached();
    require(id_ok(*link->game), "a game id outside its characters");
    require(page == "game:" + *link->game, "the page's text of a game link");
    require(kvr::parse_deep_link("kvr://game/" + *link->game) == link, "a game link reparsed");
  } else {
    library_link.reached();
    require(page == "library", "the page's text of the library link");
    require(kvr::parse_deep_link("kvr://library") == link, "the library link reparsed");
  }
  return 0;
}
