/*
 * Runs parse_command_line over a table of argument lists, with a small link parser passed in so
 * that the results don't depend on the real link rules. Each row gives the expected staging flag,
 * token file and link, and the link is compared as text by way of link_text.
 */
#include "app/shell/command_line.hpp"

#include <gtest/gtest.h>

namespace kvr {
namespace {

// Stands in for the deep-link parser: accepts "kvr://library" and "kvr://game/<id>".
std::optional<DeepLink> test_links(std::string_view arg) {
  if (arg == "kvr://library") return DeepLink{};
  if (arg.starts_with("kvr://game/")) return DeepLink{std::string(arg.substr(11))};
  return std::nullopt;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool staging;
  std::optional<std::string> token_file;
  std::optional<std::string> link;  // "library", "game:<id>" or none
};

// Flattens a link for comparison: no link stays nullopt, a link without a game becomes "library",
// and game "a" becomes "game:a".
std::optional<std::string> link_text(const std::optional<DeepLink>& link) {
  if (!link) return std::nullopt;
  return link->game ? "game:" + *link->game : "library";
}

TEST(CommandLine, ReadsFlagsTokenFileAndFirstDeepLink) {
  // An argument can count twice: in "--token-file --staging" the second word is taken as the file
  // name and still switches staging on.
  const Case cases[] = {
      {"nothing", {"kvr-launcher"}, false, std::nullopt, std::nullopt},
      {"staging anywhere", {"kvr-launcher", "x", "--staging"}, true, std::nullopt, std::nullopt},
      {"joined flag is not one",
       {"kvr-launcher", "--staging=1", "--token-file=/t"},
       false,
       std::nullopt,
       std::nullopt},
      {"token file", {"kvr-launcher", "--token-file", "/tmp/t"}, false, "/tmp/t", std::nullopt},
      {"token file last sets nothing",
       {"kvr-launcher", "--token-file"},
       false,
       std::nullopt,
       std::nullopt},
      {"first token file wins",
       {"kvr-launcher", "--token-file", "/a", "--token-file", "/b"},
       false,
       "/a",
       std::nullopt},
      {"token file takes a flag",
       {"kvr-launcher", "--token-file", "--staging"},
       true,
       "--staging",
       std::nullopt},
      {"first deep link",
       {"kvr-launcher", "junk", "kvr://game/a", "kvr://library"},
       false,
       std::nullopt,
       "game:a"},
      {"library link",
       {"kvr-launcher", "--staging", "kvr://library"},
       true,
       std::nullopt,
       "library"},
      {"invalid text is skipped",
       {"kvr-launcher", "kvr://game/\xff", "kvr://game/b"},
       false,
       std::nullopt,
       "game:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine line = parse_command_line(c.args, test_links);
    // Without the flag the environment must stay unset, not hold some default value.
    EXPECT_EQ(line.environment.has_value(), c.staging);
    if (line.environment) {
      EXPECT_EQ(*line.environment, Environment::Staging);
    }
    EXPECT_EQ(line.token_file, c.token_file);
    EXPECT_EQ(link_text(line.deep_link), c.link);
  }
}

}  // namespace
}  // namespace kvr
