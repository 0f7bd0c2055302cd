/*
 * Checks how the program to start is found in a game's install folder. The candidates of the
 * game's Linux build are tried in order, and the first that is a regular file inside the folder
 * wins; a candidate ending in .app is opened as a bundle, whose Info.plist names the file to take
 * from Contents/MacOS. Small trees of real files and links in a temporary folder stand for the
 * installs, and the plist reader and path joiner are also tested alone.
 */
#include "core/desktop/installed_executable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace kvr {
namespace {
namespace fs = std::filesystem;

class InstalledExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("kvr-exe-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended early may have left a folder of this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void touch(const fs::path& rel, std::string_view text = "x") {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }

  // The order of the list is the order in which the candidates are tried.
  static Game game_with(std::vector<std::string> executables) {
    Game g;
    g.id = "g";
    g.linux = PlatformBuild{std::move(executables)};
    return g;
  }

  fs::path dir_;
};

TEST_F(InstalledExecutableTest, TakesTheFirstCandidateThatIsARegularFile) {
  touch("bin/second");
  fs::create_directories(dir_ / "first");  // a folder without ".app" is skipped
  EXPECT_EQ(installed_executable(game_with({"first", "missing", "bin/second"}), dir_),
            dir_ / "bin" / "second");
}

TEST_F(InstalledExecutableTest, NoLinuxBuildOrNothingThereGivesNone) {
  touch("run");
  // A default Game has no Linux build, so there are no candidates although a file lies in the
  // folder.
  Game no_linux;
  EXPECT_EQ(installed_executable(no_linux, dir_), std::nullopt);
  EXPECT_EQ(installed_executable(game_with({"other"}), dir_), std::nullopt);
}

TEST_F(InstalledExecutableTest, SkipsCandidatesThatLeaveTheFolder) {
  touch("inside/run");
  fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "x";
  // Both candidates name a file that exists, one by a relative path and one by an absolute path.
  // They are refused for lying outside "inside", not for being missing.
  EXPECT_EQ(installed_executable(game_with({"../outside", outside.string()}), dir_ / "inside"),
            std::nullopt);
}

TEST_F(InstalledExecutableTest, FollowsLinksOnlyWhileTheyStayInsideTheFolder) {
  touch("game/bin/real");
  touch("elsewhere/tool");
  // The target is relative to the link's own folder, so it resolves to game/bin/real.
  fs::create_symlink("bin/real", dir_ / "game" / "inside-link");
  fs::create_symlink(dir_ / "elsewhere" / "tool", dir_ / "game" / "outside-link");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "game" / "linked-dir");
  const fs::path game = dir_ / "game";
  // The path returned is that of the link, not of its target; the target only decides whether the
  // link is accepted.
  EXPECT_EQ(installed_executable(game_with({"inside-link"}), game), game / "inside-link");
  EXPECT_EQ(installed_executable(game_with({"outside-link"}), game), std::nullopt);
  // The last component is a plain file here. The link is a folder on the way to it, so the whole
  // path has to be resolved before it is compared.
  EXPECT_EQ(installed_executable(game_with({"linked-dir/tool"}), game), std::nullopt);
  // A refused link does not hide a later candidate that is inside.
  EXPECT_EQ(installed_executable(game_with({"outside-link", "bin/real"}), game),
            game / "bin" / "real");
}

TEST_F(InstalledExecutableTest, AnInstallFolderReachedThroughALinkStillCounts) {
  touch("real-game/run");
  fs::create_symlink(dir_ / "real-game", dir_ / "game-link");
  // The install folder has to be resolved as well: comparing real-game/run with the unresolved
  // game-link would wrongly place the file outside. The answer still uses the path the caller
  // gave.
  EXPECT_EQ(installed_executable(game_with({"run"}), dir_ / "game-link"),
            dir_ / "game-link" / "run");
}

TEST_F(InstalledExecutableTest, ABundleFileLinkedOutsideIsRefused) {
  touch("elsewhere/Game");
  touch("game/Game.app/Contents/Info.plist", "<key>CFBundleExecutable</key><string>Game</string>");
  fs::create_directories(dir_ / "game/Game.app/Contents/MacOS");
  // The bundle itself lies inside the folder and its plist names a file that exists; only the
  // resolved target, elsewhere/Game, is outside.
  fs::create_symlink(dir_ / "elsewhere" / "Game", dir_ / "game/Game.app/Contents/MacOS/Game");
  EXPECT_EQ(installed_executable(game_with({"Game.app"}), dir_ / "game"), std::nullopt);
}

TEST_F(InstalledExecutableTest, FindsTheExecutableInsideABundle) {
  touch("Game.app/Contents/Info.plist",
        "<dict><key>CFBundleExecutable</key>\n  <string> Game </string></dict>");
  touch("Game.app/Contents/MacOS/Game");
  // With a second file in MacOS the single-file fallback cannot supply the answer, so the name
  // must come from the plist, with its surrounding blanks trimmed.
  touch("Game.app/Contents/MacOS/helper");
  EXPECT_EQ(installed_executable(game_with({"Game.app"}), dir_),
            dir_ / "Game.app" / "Contents" / "MacOS" / "Game");
}

TEST_F(InstalledExecutableTest, BundleFallsBackToItsOnlyFile) {
  touch("B.app/Contents/Info.plist", "<key>CFBundleExecutable</key><string>Missing</string>");
  touch("B.app/Contents/MacOS/only");
  EXPECT_EQ(bundle_executable(dir_ / "B.app"), dir_ / "B.app/Contents/MacOS/only");
  // The fallback holds only while the choice is clear. With two files and a plist name that
  // matches neither, the result is none instead of a guess.
  touch("B.app/Contents/MacOS/second");
  EXPECT_EQ(bundle_executable(dir_ / "B.app"), std::nullopt);
}

TEST_F(InstalledExecutableTest, BundleRefusesANameThatLeavesMacOS) {
  // The name leads to a file that exists, Contents/Info.plist, so it is the name that must be
  // refused. Two files in MacOS keep the fallback from giving a result.
  touch("C.app/Contents/Info.plist", "<key>CFBundleExecutable</key><string>../Info.plist</string>");
  touch("C.app/Contents/MacOS/a");
  touch("C.app/Contents/MacOS/b");
  EXPECT_EQ(bundle_executable(dir_ / "C.app"), std::nullopt);
}

TEST(PlistStringValue, ReadsAndDecodesValues) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The string must follow its key with nothing but blanks between; an integer there ends the
  // search instead of letting a later string match. Decoding the third row twice would give "<".
  const Case cases[] = {
      {"<key>K</key><string>R&amp;D Game</string>", "R&D Game"},
      {"<key>K</key> \n <string>  a &lt;b&gt; &quot;c&quot; &apos;d&apos; </string>",
       "a <b> \"c\" 'd'"},
      {"<key>K</key><string>&amp;lt;</string>", "&lt;"},  // decoded once, in the stated order
      {"<key>K</key><integer>1</integer><string>x</string>", std::nullopt},
      {"<key>K</key><string>unterminated", std::nullopt},
      {"<key>Other</key><string>x</string>", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plist_string_value(c.text, "K"), c.want) << c.text;
  }
}

TEST(JoinRelativePath, AppendsEachPiece) {
  // fs::path compares element by element, so this checks the pieces and not how the separators are
  // spelled.
  EXPECT_EQ(join_relative_path("/i", "a/b//c"), fs::path("/i/a/b/c"));
  EXPECT_EQ(join_relative_path("/i", "run"), fs::path("/i/run"));
}

}  // namespace
}  // namespace kvr
