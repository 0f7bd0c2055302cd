// The stand-in's content folder: what it refuses to serve from, and the development product
// description it derives from the real one.
#include "tools/standin/content.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/error.hpp"
#include "core/product/product.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/sample.hpp"

namespace kvr::standin {
namespace {

using testing::ContentFolder;
using testing::Json;

// Loads the shared fixture unchanged to show that it is accepted, then breaks it in one way at a
// time and expects each load to fail with a telling message. Two further tests need no content
// folder: one feeds good and bad strings to the relative path check, the other derives a
// development product description and compares it with the real one. Every test makes its own
// data, so none depends on the order they run in.
TEST(StandinContent, FixtureReadsBack) {
  ContentFolder content;
  Content c = load_content(content.path());
  // This is an ASSERT because the lines below index games[0].
  ASSERT_EQ(c.games.size(), 1u);
  EXPECT_EQ(c.games[0].id(), "demo");
  EXPECT_EQ(c.games[0].offers.at("beta"), "1.1");
  EXPECT_EQ(c.account("other")->verified, false);
  // Posts keep the description's order here, so index 0 is p3, the only one that sets a kind.
  EXPECT_EQ(c.posts[0].kind, "devlog");
  EXPECT_EQ(c.posts[1].kind, "news");  // the default
}

TEST(StandinContent, RefusesContentThatIsUnsafeOrDoesNotHangTogether) {
  struct Case {
    const char* what;
    // Edits the fixture's description in place, before it is saved.
    std::function<void(Json&)> change;
    const char* message;  // a part of the error's text or of its cause
  };
  // Each row breaks a single thing in a description that is otherwise valid, so the expected
  // message can only come from that change.
  const Case cases[] = {
      {"a build name that climbs out", [](Json& d) { d["games"][0]["builds"][0]["name"] = ".."; },
       "bad build name .."},
      {"a build name with a slash", [](Json& d) { d["games"][0]["builds"][0]["name"] = "a/b"; },
       "bad build name a/b"},
      {"a build without its manifest",
       [](Json& d) {
         // Only the list grows: the folder still holds manifests for 1.0 and 1.1 alone.
         d["games"][0]["builds"].push_back({{"name", "2.0"}});
       },
       "build 2.0 has no manifest"},
      {"a channel offering a build that is not listed",
       [](Json& d) { d["games"][0]["offers"]["beta"] = "2.0"; }, "offers build 2.0"},
      {"a build given twice", [](Json& d) { d["games"][0]["builds"][1]["name"] = "1.0"; },
       "given twice"},
      {"a game given twice", [](Json& d) { d["games"].push_back(d["games"][0]); },
       "game demo given twice"},
      {"a game id the launcher would drop", [](Json& d) { d["games"][0]["game"]["id"] = "Demo"; },
       "bad game id Demo"},
      {"a game the launcher's check refuses",
       [](Json& d) { d["games"][0]["game"]["folders"]["data"] = "../Demo"; },
       "bad folder names for demo"},
      {"a game record the launcher cannot read",
       [](Json& d) { d["games"][0]["game"].erase("site"); }, "missing field `site`"},
      {"a game carrying its own `you`",
       [](Json& d) { d["games"][0]["game"]["you"] = Json::object(); }, "`you` is made per account"},
      {"an account without email", [](Json& d) { d["accounts"][0].erase("email"); },
       "missing field `email`"},
      {"a post without a date", [](Json& d) { d["posts"][0].erase("publish_at"); },
       "post p3: give either publish_at or publishedDaysAgo"},
      {"a post with two dates", [](Json& d) { d["posts"][0]["publishedDaysAgo"] = 2; },
       "post p3: give either publish_at or publishedDaysAgo"},
      {"a season ending in part of a day",
       [](Json& d) {
         d["leaderboards"]["demo"]["season"] = {{"endsInDays", 1.5}};
       },
       "endsInDays must be a whole number of days"},
      {"a season with two ends",
       [](Json& d) {
         // Three is a whole number of days, so the refusal comes from giving both ends and not
         // from the value.
         d["leaderboards"]["demo"]["season"] = {{"endsInDays", 3}, {"endsAt", 1}};
       },
       "in place of endsAt"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one row's damage out of the next.
    ContentFolder content;
    c.change(content.description());
    // Without this, load_content would read the untouched description the constructor saved, and
    // the case would be accepted.
    content.save();
    try {
      load_content(content.path());
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test. Only Error is caught below, so an exception of another kind, such as one from the
      // JSON library, fails the test too.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      std::string all;
      // The layers are joined because the expected text may sit in the outer message or in a cause
      // beneath it.
      for (const auto& layer : e.chain()) all += layer + " / ";
      EXPECT_NE(all.find(c.message), std::string::npos) << c.what << ": " << all;
      // Whatever the cause, the error must also say that reading the content was what failed.
      EXPECT_NE(all.find("read the stand-in's content in"), std::string::npos) << c.what;
    }
  }
}

TEST(StandinContent, SafeRelativePath) {
  // Dots inside a name, as in "1.0", and spaces are allowed.
  for (const char* ok :
       {"manifest.json", "chunks/ab/abc.zst", "patches/1.0/data/x.pak.zst", "a b/c"}) {
    EXPECT_TRUE(safe_relative_path(ok)) << ok;
  }
  // In order: empty, absolute, an empty segment in the middle and at the end, dot segments, a name
  // with a leading dot, a backslash, a drive-style colon and a control character.
  for (const char* bad :
       {"", "/abs", "a//b", "a/", "../x", "a/../b", "./x", ".hidden", "a\\b", "C:x", "a/\x01"}) {
    EXPECT_FALSE(safe_relative_path(bad)) << bad;
  }
}

TEST(StandinContent, DevelopmentProductPointsAtTheStandinOnLoopback) {
  std::string production = read_file(KVR_TEST_SOURCE_DIR "/core/product/product.json");
  // Two different keys, so that swapping production and staging would show in the checks below.
  std::string prod_key = testing::key_text(Ed25519SigningKey::generate());
  std::string staging_key = testing::key_text(Ed25519SigningKey::generate());
  // The first port and key belong to production, the second to staging.
  std::string text = development_product(production, 18470, 18471, prod_key, staging_key);

  // Both texts go through the launcher's own parser, so the derived one must also be a valid
  // description.
  Product dev = parse_product(text);
  Product real = parse_product(production);
  EXPECT_EQ(dev.environments.production.api, "http://127.0.0.1:18470");
  EXPECT_EQ(dev.environments.production.site, "http://127.0.0.1:18470");
  EXPECT_EQ(dev.environments.production.catalogue_public_key, prod_key);
  EXPECT_EQ(dev.environments.staging.api, "http://127.0.0.1:18471");
  EXPECT_EQ(dev.environments.staging.catalogue_public_key, staging_key);
  EXPECT_EQ(dev.environments.staging.update_feed_linux,
            "http://127.0.0.1:18471/kvr-launcher/linux/latest.json");
  // Everything else is the launcher's own.
  EXPECT_EQ(dev.name, real.name);
  EXPECT_EQ(dev.ids.bundle_identifier, real.ids.bundle_identifier);
  EXPECT_EQ(dev.branding, real.branding);
  // It says what it is, and carries none of the production endpoints or keys.
  EXPECT_NE(text.find("DEVELOPMENT ONLY"), std::string::npos);
  // Searches the whole text instead of parsed fields, so an endpoint left behind in any field is
  // found. An empty endpoint would fail here as well, because find("") returns 0.
  for (const auto* env : {&real.environments.production, &real.environments.staging}) {
    EXPECT_EQ(text.find(env->api), std::string::npos);
    EXPECT_EQ(text.find(env->update_feed), std::string::npos);
  }
  EXPECT_EQ(text.find(real.environments.production.catalogue_public_key), std::string::npos);
  // The quotes are part of the search, so it looks for the name `publish` itself and not for
  // longer words containing it.
  EXPECT_EQ(text.find("\"publish\""), std::string::npos);
  // And the production description carries none of the development keys.
  EXPECT_EQ(production.find(prod_key), std::string::npos);
}

}  // namespace
}  // namespace kvr::standin
