/*
 * Checks how a game's install folder and channel are chosen from saved settings, how version texts
 * compare, and how files are collected below a folder. The settings tests build a game in memory
 * whose id matches the "orbit" settings entry, since that id ties the two together. The collecting
 * tests work on real files in a temporary folder and sort the results before comparing, so they do
 * not depend on directory order.
 */
#include "core/state/games.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/base/error.hpp"
#include "core/local/folders.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Each channel text fills the first two fields of its ChannelInfo. The granted list goes in
// unchecked, so it may name channels the game does not offer.
Game game_with(std::vector<std::string> channels, std::vector<std::string> granted) {
  Game g;
  g.id = "orbit";
  g.name = "Orbit";
  for (auto& c : channels) g.channels.push_back(ChannelInfo{c, c, ""});
  g.you.channels = std::move(granted);
  return g;
}

TEST(Games, InstallFolderIsTheSavedOneElseTheDefault) {
  Settings s;
  Game g = game_with({}, {});
  EXPECT_EQ(game_install_dir(s, g), default_install_dir(g));
  game_settings_entry(s, "orbit");  // an entry without a folder
  EXPECT_EQ(game_install_dir(s, g), default_install_dir(g));
  game_settings_entry(s, "orbit").install_dir = "/games/orbit";
  EXPECT_EQ(game_install_dir(s, g), fs::path("/games/orbit"));
  // Both lookups of "orbit" must share one entry; a second one would make the size 2.
  EXPECT_TRUE(s.games.size() == 1);
}

TEST(Games, EffectiveChannel) {
  struct Case {
    std::vector<std::string> channels;
    std::vector<std::string> granted;
    std::optional<std::string> saved;
    std::string expected;
  };
  // A saved channel wins while it is offered, then a granted one that is offered, then the first
  // in the list. With nothing offered the answer is "release", even though "beta" is both saved
  // and granted.
  const Case cases[] = {
      {{"release", "beta"}, {}, "beta", "beta"},
      {{"release", "beta"}, {"beta"}, "gone", "beta"},  // saved channel no longer offered
      {{"release", "beta"}, {"nightly", "beta"}, std::nullopt, "beta"},
      {{"release", "beta"}, {"nightly"}, std::nullopt, "release"},
      {{"stable"}, {}, std::nullopt, "stable"},
      {{}, {"beta"}, "beta", "release"},
  };
  for (const Case& c : cases) {
    Settings s;
    if (c.saved) game_settings_entry(s, "orbit").channel = c.saved;
    EXPECT_EQ(effective_channel(s, game_with(c.channels, c.granted)), c.expected) << c.expected;
    EXPECT_EQ(s.games.size(), c.saved ? 1u : 0u);  // changes nothing
  }
}

TEST(Games, VersionOlder) {
  struct Case {
    std::string a, b;
    bool older;
  };
  // Only the digit runs count, and missing ones read as zero: "v2-beta3" is 2, 3 and so equals
  // "2.3", while "2.3-rc1" is 2, 3, 1 and so older than "2.3.2".
  const Case cases[] = {
      {"1.2.3", "1.2.4", true},
      {"1.2.4", "1.2.3", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.1", true},
      {"1.10", "1.9", false},
      {"1.9", "1.10", true},
      {"v2-beta3", "2.3", false},
      {"2.3-rc1", "2.3.2", true},
      {"", "", false},
      {"", "0.0.1", true},
      {"abc", "0", false},
      {"1.007", "1.7", false},
      // Digit runs beyond 64 bits compare as numbers, not wrapped.
      {"1.18446744073709551616", "1.18446744073709551615", false},
      {"1.18446744073709551615", "1.18446744073709551616", true},
      {"99999999999999999999999999", "100000000000000000000000000", true},
      {"0000000000000000000000000001", "2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(version_older(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

TEST(CollectFiles, ListsFilesBelowRelativeToTheRoot) {
  TempDir dir;
  write_bytes(dir / "top", "1");
  write_bytes(dir / "a/b/deep", "2");
  fs::create_directories(dir / "empty");
  fs::path outside = dir.path().string() + "-outside";
  write_bytes(outside / "theirs", "3");
  fs::create_directory_symlink(outside, dir / "a/link");
  fs::create_symlink("nowhere", dir / "dangling");

  // The entry already there must survive, as results are appended; the sort below therefore starts
  // after it.
  std::vector<fs::path> found = {"kept"};
  collect_files(dir / "a", dir.path(), found);
  std::sort(found.begin() + 1, found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{"kept", "a/b/deep", "a/link/theirs"}));

  std::vector<fs::path> all;
  // Without following, a link is listed itself, dangling or not, and nothing behind it is. The
  // empty folder yields no entry in either mode.
  collect_files(dir.path(), dir.path(), all, /*follow_links=*/false);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<fs::path>{"a/b/deep", "a/link", "dangling", "top"}));
  fs::remove_all(outside);
}

TEST(CollectFiles, FailsOnAMissingFolderAndAPathOutsideTheRoot) {
  TempDir dir;
  std::vector<fs::path> out;
  try {
    collect_files(dir / "missing", dir.path(), out);
    FAIL();
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<SystemError>());
    EXPECT_EQ(e.find<SystemError>()->kind, SystemError::Kind::NotFound);
  }
  write_bytes(dir / "x/f", "1");
  try {
    // The error names the file found, x/f, rather than the folder passed in.
    collect_files(dir / "x", dir / "y", out);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), fmt::format("{} does not lie below {}", (dir / "x/f").string(),
                                    (dir / "y").string()));
  }
}

}  // namespace
}  // namespace kvr
