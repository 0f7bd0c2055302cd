#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/files.hpp"
#include "tests/app/commands/command_harness.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;

using test::error;
using test::value;

class ShortcutCommands : public test::CommandHarness {
 protected:
  ShortcutCommands() {
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPIMAGE"}) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("APPIMAGE", "/opt/KVR Launcher.AppImage", 1);
    App app = load_app(std::nullopt, p_);
    Game g;
    g.id = "ashen-oak";
    g.name = "Ashen Oak";
    app.catalogue = Catalogue{};
    app.catalogue->games = {g};
    start(std::move(app));
  }
  ~ShortcutCommands() override {
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPIMAGE"}) {
      if (saved_.count(v)) {
        ::setenv(v, saved_[v].c_str(), 1);
      } else {
        ::unsetenv(v);
      }
    }
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(ShortcutCommands, AnswersTheShortcutsPath) {
  fs::create_directories(dir_ / "home/.config");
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
  EXPECT_EQ(call("make_shortcut", {{"game", "ashen-oak"}}),
            error("Couldn't find the desktop folder."));
  EXPECT_EQ(call("make_shortcut", {{"game", "nope"}}), error("That game isn't in your library."));
  // A desktop folder that cannot be made gets the sentence of its file error.
  fs::create_directories(dir_ / "home/.config");
  std::ofstream(dir_ / "home/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/file/Desk\"\n";
  std::ofstream(dir_ / "home/file") << "x";
  EXPECT_EQ(call("make_shortcut", {{"game", "ashen-oak"}}),
            error(user_message(system_error(ENOTDIR))));
}

}  // namespace
}  // namespace kvr
