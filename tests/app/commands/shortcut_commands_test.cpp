/*
 * Runs make_shortcut with a home folder inside the test's own directory and checks the answered
 * path, the command line in the written file and the refusals. The environment decides where the
 * shortcut goes and what it starts, so the fixture sets it before the state is loaded.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/base/files.hpp"
#include "tests/app/commands/command_harness.hpp"
#include "tests/core/launch/scoped_env.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;

using test::error;
using test::value;

class ShortcutCommands : public test::CommandHarness {
 protected:
  ShortcutCommands() {
    // With the XDG variables unset, the desktop folder is found through .config/user-dirs.dirs
    // under this home, which the tests write themselves.
    env_.set("HOME", (dir_ / "home").string());
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CONFIG_HOME");
    // The space in this path is what makes the quotes in the Exec line necessary.
    env_.set("APPIMAGE", "/opt/KVR Launcher.AppImage");
    App app = load_app(std::nullopt, p_);
    Game g;
    g.id = "ashen-oak";
    g.name = "Ashen Oak";
    app.catalogue = Catalogue{};
    app.catalogue->games = {g};
    start(std::move(app));
  }
  test::ScopedEnv env_;
};

TEST_F(ShortcutCommands, AnswersTheShortcutsPath) {
  fs::create_directories(dir_ / "home/.config");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the command runs. The Desktop folder itself is not created by the test.
  std::ofstream(dir_ / "home/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
  const fs::path file = dir_ / "home/Desktop/Ashen Oak.desktop";
  const auto answer = value(json::Value(file.string()).dump());
  EXPECT_EQ(call("make_shortcut", {{"game", "ashen-oak"}}), answer);
  EXPECT_EQ(call("make_shortcut", {{"game", "ashen-oak"}}), answer);  // replaced
  const std::string text = read_file(file);
  EXPECT_NE(text.find("Exec=\"/opt/KVR Launcher.AppImage\" kvr://game/ashen-oak\n"),
            std::string::npos)
      << text;
}

TEST_F(ShortcutCommands, Refusals) {
  // This test writes no user-dirs.dirs, so nothing names a desktop folder.
  EXPECT_EQ(call("make_shortcut", {{"game", "ashen-oak"}}),
            error("Couldn't find the desktop folder."));
  EXPECT_EQ(call("make_shortcut", {{"game", "nope"}}), error("That game isn't in your library."));
}

// A file error reaches the page as the system's own text for it, not a sentence of ours.
TEST_F(ShortcutCommands, FileErrorsAnswerTheSystemsText) {
  fs::create_directories(dir_ / "home/.config");
  std::ofstream(dir_ / "home/file") << "x";
  // The shortcut's own name taken by a folder: the file cannot replace it.
  fs::create_directories(dir_ / "home/Taken/Ashen Oak.desktop/inside");
  const struct {
    const char* desktop;
    const char* answer;
  } cases[] = {
      {"$HOME/file/Desk", "Not a directory (os error 20)"},  // the desktop folder cannot be made
      {"$HOME/Taken", "Is a directory (os error 21)"},       // the shortcut cannot be written
  };
  for (const auto& c : cases) {
    // Opening the stream empties the file, so the folder named by the case before is replaced.
    std::ofstream(dir_ / "home/.config/user-dirs.dirs")
        << "XDG_DESKTOP_DIR=\"" << c.desktop << "\"\n";
    EXPECT_EQ(call("make_shortcut", {{"game", "ashen-oak"}}), error(c.answer)) << c.desktop;
  }
}

}  // namespace
}  // namespace kvr
