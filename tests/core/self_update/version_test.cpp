/*
 * Checks the order of launcher versions with ascending pairs, equal texts and texts that must be
 * refused. Each pair is compared in both directions, so compare_versions must change its sign with
 * the order and is_newer_version must agree with it.
 */
#include "core/self_update/version.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace kvr {
namespace {

// Each pair is strictly ascending.
TEST(LauncherVersionOrder, AscendingPairs) {
  // The build part counts here, although Semantic Versioning leaves it out of precedence: build.2
  // is below build.10, compared as numbers. It cannot lift a pre-release, so 1.2.0-rc.1+zzz stays
  // below 1.2.0.
  const char* ascending[][2] = {
      {"1.2.0", "1.2.1"},
      {"1.2.9", "1.10.0"},  // numbers, not text
      {"1.9.9", "2.0.0"},
      {"1.2.0-beta2", "1.2.0"},  // a release ranks above its pre-releases
      {"1.2.0-alpha", "1.2.0-alpha.1"},
      {"1.2.0-alpha.1", "1.2.0-alpha.beta"},  // numeric identifiers below alphanumeric ones
      {"1.2.0-alpha.beta", "1.2.0-beta"},
      {"1.2.0-beta.2", "1.2.0-beta.11"},
      {"1.2.0-beta.11", "1.2.0-rc.1"},
      {"1.2.0-rc.1", "1.2.0"},
      {"1.2.0", "1.2.0+build.1"},  // the build part counts last
      {"1.2.0+build.2", "1.2.0+build.10"},
      {"1.2.0-rc.1+zzz", "1.2.0"},
  };
  for (auto& [low, high] : ascending) {
    EXPECT_LT(compare_versions(low, high), 0) << low << " < " << high;
    EXPECT_GT(compare_versions(high, low), 0) << high << " > " << low;
    EXPECT_TRUE(is_newer_version(high, low)) << high << " newer than " << low;
    EXPECT_FALSE(is_newer_version(low, high)) << low << " not newer than " << high;
  }
}

TEST(LauncherVersionOrder, AnEqualVersionIsNoUpdate) {
  EXPECT_EQ(compare_versions("1.2.0", "1.2.0"), 0);
  EXPECT_EQ(compare_versions("1.2.0-rc.1+b7", "1.2.0-rc.1+b7"), 0);
  EXPECT_FALSE(is_newer_version("1.2.0", "1.2.0"));
}

TEST(LauncherVersionOrder, TextsThatAreNoSemanticVersionAreRefused) {
  for (const char* bad : {"", "1.2", "1.2.0.1", "v1.2.0", "01.2.0", "1.2.0-", "1.2.0-beta..1",
                          "1.2.0-01", "1.2.0+", "1.2.0 ", "1.2.x", "1.2.0-bet@"}) {
    // A malformed text is refused on either side, even though the other one is valid.
    EXPECT_THROW(compare_versions(bad, "1.2.0"), Error) << '"' << bad << '"';
    EXPECT_THROW(compare_versions("1.2.0", bad), Error) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace kvr
