/*
 * Checks how text becomes a DeepLink and how a DeepLink is written back as text. A default
 * DeepLink means the library and one with an id means a game, so a parse ends in a library link, a
 * game link or nullopt for refused text. One loop runs the table of inputs and prints the input of
 * a failing row.
 */
#include "core/desktop/deep_link.hpp"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(DeepLink, ParsesWhatEachTextAsksFor) {
  const DeepLink library{};
  auto game = [](std::string id) { return DeepLink{std::move(id)}; };
  struct Case {
    std::string text;
    std::optional<DeepLink> link;
  };
  const Case cases[] = {
      {"  kvr://library\n", library},
      {"\xC2\xA0\t kvr://library\xE3\x80\x80", library},  // no-break and ideographic spaces
      {"kvr://", library},
      {"kvr:///", library},
      {"kvr:////", library},
      {"kvr://?ref=mail", library},
      {"kvr://#top", library},
      {"kvr://library/", library},
      {"kvr:///library", library},
      {"kvr://library?x=1", library},
      {"kvr://Library", std::nullopt},
      {"kvr://library2", std::nullopt},
      {"KVR://library", std::nullopt},
      {"kvr:/library", std::nullopt},
      {"kvr:library", std::nullopt},
      {"x kvr://library", std::nullopt},
      {"kvr:/", std::nullopt},
      {"", std::nullopt},
      {"kvr://game/abc_1-2", game("abc_1-2")},
      {"kvr://game/abc/extra", game("abc")},
      {"kvr://game/abc/", game("abc")},
      {"kvr://game/abc?from=site", game("abc")},
      {"kvr://game/abc#news", game("abc")},
      {"kvr:///game/ABC9//", game("ABC9")},
      {"kvr://game", std::nullopt},
      {"kvr://game/", std::nullopt},
      {"kvr://game//abc", std::nullopt},
      {"kvr://games/abc", std::nullopt},
      {"kvr://game/a.b", std::nullopt},
      {"kvr://game/a%20b", std::nullopt},
      {"kvr://game/a b", std::nullopt},
      {"kvr://game/\xC3\xA9t\xC3\xA9", std::nullopt},
      {"kvr://x?game/abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_deep_link(c.text), c.link) << c.text;
  }
}

TEST(DeepLink, TextFormIsWhatThePageReads) {
  EXPECT_EQ(deep_link_text(DeepLink{}), "library");
  EXPECT_EQ(deep_link_text(DeepLink{"abc"}), "game:abc");
}

}  // namespace
}  // namespace kvr
