/*
 * Checks which addresses may be opened and how a named link becomes one. A link is looked up in
 * the game, or in the product when the game is null; an https address is used as it stands, a path
 * is joined to the site of the chosen environment, and a missing or non-string link leads to the
 * front page of that site. The result still has to pass the address check, so each lookup ends in
 * an https address or nullopt.
 */
#include "core/desktop/links.hpp"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(AcceptableAddress, OnlyHttpsWithAHostAndNoBlanks) {
  // A host is required after the scheme: user info alone ("@"), a port alone (":443") and empty
  // brackets do not count as one. The scheme must be lowercase, and a blank or control character
  // anywhere refuses the address, including a leading blank, which is not trimmed.
  const struct {
    std::string_view address;
    bool ok;
  } cases[] = {
      {"https://example.com", true},
      {"https://example.com/a?b=c#d", true},
      {"https://user@example.com/", true},
      {"https://example.com:8443/x", true},
      {"https://[::1]/x", true},
      {"https://", false},
      {"https:///path", false},
      {"https://?q", false},
      {"https://@/x", false},
      {"https://:443/", false},
      {"https://[]/", false},
      {"http://example.com", false},
      {"HTTPS://example.com", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\tx", false},
      {"https://example.com/\nx", false},
      {"https://example.com/\x7f", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptable_address(c.address), c.ok) << c.address;
}

// gtest builds a new fixture for each test, so a test may change p_ and game_ without affecting
// the others.
class SiteLinkTest : public ::testing::Test {
 protected:
  SiteLinkTest() {
    // Starts from the built-in product and replaces the parts the lookups read. p_ is a separate
    // object, so the edits stay here.
    p_ = product();
    p_.environments.production.site = "https://site.example";
    p_.environments.staging.site = "https://staging.site.example";
    // One link of each kind: a path, a full https address, a value that is not a string, and an
    // address with another scheme.
    p_.links = {{"account", "/account"},
                {"studio", "https://studio.example/"},
                {"number", 7},
                {"plain", "http://old.example"}};
    game_.site = "https://game.example";
    game_.site_staging = "https://staging.game.example";
    game_.links = {{"store", "https://store.example/g"}, {"support", "/help"},
                   {"news", "/news/{slug}/#{slug}"},     {"old", "http://old.example/g"},
                   {"upper", "HTTPS://store.example/g"}, {"number", 3}};
  }
  // A null game selects the product's links. Without a slug argument the call passes nullopt,
  // which differs from passing a slug.
  std::optional<std::string> address(Environment env, const Game* game, std::string_view link,
                                     std::optional<std::string> slug = std::nullopt) {
    return site_link_address(p_, env, game, link, slug);
  }
  Product p_;
  Game game_;
};

TEST_F(SiteLinkTest, ProductLinksJoinTheEnvironmentsSite) {
  const auto P = Environment::Production, S = Environment::Staging;
  // "studio" is the same in both environments because a full address ignores the site, while
  // "missing" and "number" fall back to the site with a slash added.
  const struct {
    Environment env;
    std::string_view link;
    std::optional<std::string> want;
  } cases[] = {
      {P, "account", "https://site.example/account"},
      {S, "account", "https://staging.site.example/account"},
      {P, "studio", "https://studio.example/"},
      {S, "studio", "https://studio.example/"},
      {P, "missing", "https://site.example/"},
      {S, "number", "https://staging.site.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(address(c.env, nullptr, c.link), c.want) << c.link;
  // Without a site, a link that is not https stays refused whatever its case.
  p_.environments.production.site.clear();
  p_.links["upper"] = "HTTPS://site.example/";
  EXPECT_EQ(address(P, nullptr, "plain"), std::nullopt);
  EXPECT_EQ(address(P, nullptr, "upper"), std::nullopt);
  // A path has nothing to be joined to once the site is empty, so it gives no address instead of a
  // bare "/account".
  EXPECT_EQ(address(P, nullptr, "account"), std::nullopt);
}

TEST_F(SiteLinkTest, GameLinksUseTheStagingSiteOnlyInStagingAndWhenGiven) {
  const auto P = Environment::Production, S = Environment::Staging;
  // Copies of the fixture's game, so each variant differs from it only in the sites cleared here.
  Game no_staging = game_;
  no_staging.site_staging.clear();
  Game no_site = game_;
  no_site.site.clear();
  no_site.site_staging.clear();
  // In staging, a game without a staging site uses its normal site. A game with no site at all can
  // still open "store", a full https address, but its paths and its missing links give nothing,
  // since there is no front page to fall back to.
  const struct {
    Environment env;
    const Game* game;
    std::string_view link;
    std::optional<std::string> want;
  } cases[] = {
      {P, &game_, "store", "https://store.example/g"},
      {S, &game_, "store", "https://store.example/g"},
      {P, &game_, "support", "https://game.example/help"},
      {S, &game_, "support", "https://staging.game.example/help"},
      {S, &no_staging, "support", "https://game.example/help"},
      {P, &game_, "missing", "https://game.example/"},
      {P, &game_, "number", "https://game.example/"},
      {P, &no_site, "support", std::nullopt},
      {P, &no_site, "missing", std::nullopt},
      {P, &no_site, "store", "https://store.example/g"},
      {P, &no_site, "old", std::nullopt},
      {S, &no_site, "upper", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(address(c.env, c.game, c.link), c.want) << c.link;
}

TEST_F(SiteLinkTest, TheSlugGoesInUnchangedAndTheAddressIsStillChecked) {
  const auto P = Environment::Production;
  // Both "{slug}" places are filled, and nothing is escaped, so "x?y=1" really adds a query.
  // "@evil.example" lands after the slash that ends the host, so the host stays game.example. The
  // check runs on the finished address, which is how a blank or control character in the slug
  // refuses it. With no slug the placeholder stays in the text. The NUL row gives its length, 4,
  // because a plain literal would stop after "nul".
  const struct {
    std::optional<std::string> slug;
    std::optional<std::string> want;
  } cases[] = {
      {"patch-1.2", "https://game.example/news/patch-1.2/#patch-1.2"},
      {"2025/patch", "https://game.example/news/2025/patch/#2025/patch"},
      {"x?y=1", "https://game.example/news/x?y=1/#x?y=1"},
      {"caf%C3%A9", "https://game.example/news/caf%C3%A9/#caf%C3%A9"},
      {"@evil.example", "https://game.example/news/@evil.example/#@evil.example"},
      {"a b", std::nullopt},
      {"a\tb", std::nullopt},
      {"line\n", std::nullopt},
      {std::string("nul\0", 4), std::nullopt},
      {"del\x7f", std::nullopt},
      {std::nullopt, "https://game.example/news/{slug}/#{slug}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address(P, &game_, "news", c.slug), c.want) << c.slug.value_or("(none)");
  }
  // A slug without any "{slug}" in the address changes nothing.
  EXPECT_EQ(address(P, &game_, "support", "x"), "https://game.example/help");
}

}  // namespace
}  // namespace kvr
