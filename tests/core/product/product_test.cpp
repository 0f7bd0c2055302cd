/*
 * Checks the product description that is built into the launcher: how its JSON text is parsed and
 * refused, which values it holds, and how it is written out again as the reply for the page. Tests
 * of the parser take the source text, change one thing and parse the result, while the others use
 * the shared record from product(). The reply is compared partly as text, because parsing would
 * hide its key order and spacing.
 */
#include "core/product/product.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kvr {
namespace {

// Reads the JSON from the source tree, since product() gives only the parsed record and the tests
// need text they can alter.
std::string embedded_text() {
  std::ifstream in(KVR_TEST_SOURCE_DIR "/core/product/product.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::Value embedded_value() { return json::parse(embedded_text()); }

// Turns the outcome into one string, so a test can compare success and failure alike. Only Error
// is caught, and another exception type would fail the test by itself.
std::string error_of(const std::string& text) {
  try {
    parse_product(text);
  } catch (const Error& e) {
    return e.text();
  }
  return "ok";
}

// The source text may hold remarks and a publish section. The parser has to accept both, and
// neither may show up in the reply.
TEST(Product, EmbeddedDescriptionParsesWithCommentsAndPublishSkipped) {
  const Product& p = product();
  EXPECT_EQ(p.id, "kvr");
  EXPECT_EQ(p.name, "KVR Launcher");
  EXPECT_EQ(p.env_var("DATA_DIR"), "KVR_DATA_DIR");
  EXPECT_EQ(p.folders.library, "Games");
  ASSERT_TRUE(p.legacy.has_value());
  EXPECT_EQ(p.legacy->game, "vornhale");
  EXPECT_EQ(p.url_scheme(), "kvr");
  EXPECT_EQ(p.environments.staging.credential_suffix, " (staging)");
  std::string reply = get_product_reply(p);
  EXPECT_EQ(reply.find("$comment"), std::string::npos);
  EXPECT_EQ(reply.find("\"publish\""), std::string::npos);
}

TEST(Product, DeploymentValuesHaveTheirForms) {
  const Product& p = product();
  for (Environment env : {Environment::Production, Environment::Staging}) {
    const EnvironmentInfo& e = p.environment(env);
    for (const std::string& address : {e.site, e.api}) {
      EXPECT_TRUE(address.starts_with("https://")) << address;
      EXPECT_EQ(address.find('/', 8), std::string::npos) << address;
      // The .example ending is reserved for documentation, so these addresses cannot belong to a
      // real site.
      EXPECT_NE(address.find(".example"), std::string::npos) << address;
    }
    EXPECT_EQ(e.catalogue_public_key.size(), 44u);
    EXPECT_TRUE(e.update_feed.ends_with("/kvr-launcher/latest.json"));
  }
  EXPECT_EQ(p.updater_public_key.size(), 152u);
  EXPECT_EQ(p.ids.installer_app_id.size(), 38u);
}

// A member that was removed and one set to null must give the same record. The reply then writes
// both as null, so the page always finds the key.
TEST(Product, OptionalMembersMayBeAbsentOrNull) {
  json::Value v = embedded_value();
  v["ids"].erase("urlScheme");
  v["environments"]["production"].erase("updateFeedLinux");
  v["environments"]["production"]["updateFeedMacos"] = nullptr;
  v.erase("legacy");
  Product p = parse_product(v.dump());
  EXPECT_FALSE(p.ids.url_scheme.has_value());
  EXPECT_EQ(p.url_scheme(), "kvr");
  // Without a Linux feed, production falls back to its general feed. Staging still has its own and
  // keeps using it, so the fallback is decided for each environment.
  EXPECT_EQ(update_feed(p, Environment::Production), p.environments.production.update_feed);
  EXPECT_EQ(update_feed(p, Environment::Staging), *p.environments.staging.update_feed_linux);
  json::Value reply = json::parse(get_product_reply(p));
  EXPECT_TRUE(reply["product"]["ids"]["urlScheme"].is_null());
  EXPECT_TRUE(reply["product"]["environments"]["production"]["updateFeedLinux"].is_null());
  EXPECT_TRUE(reply["product"]["environments"]["production"]["updateFeedMacos"].is_null());
  EXPECT_TRUE(reply["product"]["legacy"].is_null());
}

// Most cases compare just the start of the message, since the rest may give a position that moves
// whenever the source text is edited.
TEST(Product, BadTextsFailWithTheReadersError) {
  json::Value v = embedded_value();
  v["environments"]["staging"].erase("credentialSuffix");
  EXPECT_TRUE(error_of(v.dump()).starts_with("missing field `credentialSuffix`"));

  std::string twice = embedded_text();
  // Replacing zero characters inserts a second name in front of the first. This is done in the
  // text because a parsed object cannot hold the same key twice.
  twice.replace(twice.find("\"name\""), 0, "\"name\": \"again\",\n  ");
  EXPECT_TRUE(error_of(twice).starts_with("duplicate field `name` at line ")) << error_of(twice);

  // Blanks after the closing brace are accepted, as the next check shows, but anything else there
  // is an error.
  EXPECT_TRUE(error_of(embedded_text() + "\n x").starts_with("trailing characters"));
  EXPECT_EQ(error_of(embedded_text() + "\n \t"), "ok");
  // An array is not refused for its type. It is read as a list of members and fails because it is
  // empty.
  EXPECT_TRUE(error_of("[]").starts_with("invalid length 0, expected struct Product"));
  EXPECT_TRUE(
      error_of(R"({"ids": 5})").starts_with("invalid type: integer `5`, expected struct Ids"));
}

// The members' names of the object at `path` in `text`, in the order the text gives them.
std::vector<std::string> keys_in_text_order(const std::string& text,
                                            const std::vector<std::string>& path) {
  // The ordered variant keeps members as the text gives them, while the library's default object
  // would sort them and make the order check meaningless.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(text);
  // The assignment takes its argument by value, so the inner object is copied before the outer one
  // holding it is replaced. A key that is absent throws and fails the test.
  for (const std::string& key : path) v = v.at(key);
  std::vector<std::string> keys;
  for (const auto& member : v.items()) keys.push_back(member.key());
  return keys;
}

// The page's reply has a fixed form: known keys in a set order and no blanks between tokens. The
// opening is compared byte by byte, then the key list of each object is compared whole, so an
// added, missing or moved key fails.
TEST(Product, GetProductReplyBytesAndKeyOrder) {
  const Product& p = product();
  std::string reply = get_product_reply(p);
  EXPECT_TRUE(reply.starts_with(
      R"({"product":{"id":"kvr","name":"KVR Launcher","launcherName":"KVR Launcher",)"
      R"("studio":"Kaverine Studio","version":"1.2.0","publisher":"Kaverine Studio",)"
      R"("copyright":"Copyright 2026 Kaverine Studio","envPrefix":"KVR","ids":{)"))
      << reply.substr(0, 300);
  EXPECT_EQ(reply.find("\": "), std::string::npos) << "compact: no blanks between tokens";
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  using Keys = std::vector<std::string>;
  const struct {
    Keys path;
    Keys keys;
  } objects[] = {
      {{}, {"product", "logo", "mark"}},
      {{"product"},
       {"id", "name", "launcherName", "studio", "version", "publisher", "copyright", "envPrefix",
        "ids", "folders", "updaterPublicKey", "environments", "links", "branding", "legacy"}},
      {{"product", "ids"},
       {"installerAppId", "bundleIdentifier", "appUserModelId", "credentialService", "urlScheme",
        "registryKey"}},
      {{"product", "folders"}, {"data", "launcherProgram", "library"}},
      {{"product", "environments"}, {"production", "staging"}},
      {{"product", "environments", "staging"},
       {"site", "api", "cataloguePublicKey", "updateFeed", "updateFeedMacos", "updateFeedLinux",
        "credentialSuffix"}},
      {{"product", "legacy"}, {"credentialService", "installerAppId", "game"}},
  };
  for (const auto& o : objects) {
    EXPECT_EQ(keys_in_text_order(reply, o.path), o.keys) << ::testing::PrintToString(o.path);
  }
  // The free-form members keep their keys sorted.
  const Keys links = keys_in_text_order(reply, {"product", "links"});
  EXPECT_FALSE(links.empty());
  EXPECT_TRUE(std::is_sorted(links.begin(), links.end()));
  // The mark is the last member, so the reply must end with its text as a JSON string followed by
  // the outer closing brace. Dumping it here applies the same escaping of quotes and line breaks.
  EXPECT_TRUE(reply.ends_with(json::Value(std::string(product_mark_svg())).dump() + "}"));
  json::Value parsed = json::parse(reply);
  EXPECT_EQ(parsed["logo"].get<std::string>(), product_logo_svg());
}

TEST(Product, ImagesMeetTheirConstraints) {
  std::string_view logo = product_logo_svg(), mark = product_mark_svg();
  EXPECT_TRUE(mark.starts_with("<svg "));
  EXPECT_TRUE(logo.starts_with("<svg "));
  EXPECT_TRUE(logo.ends_with("</svg>\n"));
  EXPECT_TRUE(mark.ends_with("</svg>\n"));
  EXPECT_NE(logo.find("viewBox=\"0 0 140 140\""), std::string_view::npos);
  EXPECT_NE(mark.find("viewBox=\"24 8 74 98\""), std::string_view::npos);
  for (std::string_view svg : {logo, mark}) {
    EXPECT_NE(svg.find("role=\"img\""), std::string_view::npos);
    EXPECT_NE(svg.find("aria-label=\"KVR\""), std::string_view::npos);
  }
  // The page recolours the mark by replacing exactly this attribute value.
  size_t fill = mark.find("fill=\"#c9a24a\"");
  ASSERT_NE(fill, std::string_view::npos);
  // Seven characters take the search just past the # of the first match, so that match cannot be
  // found again and any hit would be a second use.
  EXPECT_EQ(mark.find("#c9a24a", fill + 7), std::string_view::npos);
  EXPECT_NE(mark.find("fill-rule=\"evenodd\""), std::string_view::npos);
  EXPECT_NE(logo.find("rx=\"30\""), std::string_view::npos);
  EXPECT_NE(logo.find("#121315"), std::string_view::npos);
}

// A link is looked up by name for an environment, and the same name can lead to different hosts.
// An unknown name gives the site's front page instead of an error, so a button always has
// somewhere to go.
TEST(Product, LinkLookup) {
  const Product& p = product();
  struct Case {
    const char* name;
    Environment env;
    const char* address;
  } cases[] = {
      {"signup", Environment::Production, "https://kaverine.example/account/signup"},
      {"help", Environment::Staging, "https://staging.kaverine.example/support"},
      {"studio", Environment::Staging, "https://kaverine.example"},
      {"nothing", Environment::Production, "https://kaverine.example/"},
  };
  for (const Case& c : cases) EXPECT_EQ(product_link(p, c.env, c.name), c.address) << c.name;
  // Works on a copy, because product() returns the record that all tests share.
  Product odd = p;
  // A link that is not a string is treated like an unknown name and also leads to the front page.
  odd.links["help"] = 42;
  EXPECT_EQ(product_link(odd, Environment::Production, "help"), "https://kaverine.example/");
}

// Every caller must get the address of the same record, even when several threads ask at once,
// since callers may keep the reference.
TEST(Product, ConcurrentFirstCallsShareOneRecord) {
  // The slots exist before the threads start, so each thread writes its own one and the vector
  // never moves underneath them.
  std::vector<const Product*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, i] { seen[i] = &product(); });
  }
  for (auto& t : threads) t.join();
  for (const Product* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace kvr
