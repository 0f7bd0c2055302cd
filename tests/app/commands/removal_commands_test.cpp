/*
 * Runs the remove_launcher command against a small world on disk and checks what is left, what is
 * answered and whether an exit was requested. build_world lays out the files and starts a state
 * over them, a test then sends the command with its two flags, and present() reduces the disk to a
 * set of names to compare. Tests that need to act in the middle of a removal hold it at a step
 * with a gate. The desktop's recorded calls pile up through a whole test, so tests that loop count
 * exits across their rounds.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/install/install_folder.hpp"
#include "core/local/folders.hpp"
#include "core/local/settings.hpp"
#include "tests/app/commands/command_harness.hpp"
#include "tests/core/launch/scoped_env.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;

using test::Answer;
using test::error;
using test::value;

const std::string kStartTheAppImage =
    "Start the AppImage to remove it. An extracted copy has to be deleted by hand.";

// Creates the parent folders first, because an ofstream can't make them and would fail without a
// word.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Two catalogue games, one installed with a record of its files and one only with saves; the
// launcher's files; its desktop entry; and an AppImage whose path holds a single quote.
class RemovalCommands : public test::CommandHarness {
 protected:
  // Points the XDG data folder into the test's own folder, so the desktop entry at stake is the
  // one entry() names and not the user's real one.
  RemovalCommands() {
    env_.unset("APPIMAGE");
    env_.set("XDG_DATA_HOME", (dir_ / "share").string());
  }

  // Writes the whole world and starts a state over it. Tests that loop empty dir_ before calling
  // it again, so nothing from the last case can pass for something this one kept.
  void build_world(bool with_appimage) {
    Game installed;
    installed.id = "script";
    installed.name = "Script Game";
    installed.folders.data = "Script";
    installed.folders.saves = {"Saves"};
    installed.linux = PlatformBuild{{"bin/run"}};
    Game loose = installed;
    loose.id = "loose";
    loose.name = "Loose Game";
    loose.folders.data = "Loose";

    App app = load_app(std::nullopt, p_);
    app.catalogue = Catalogue{};
    app.catalogue->games = {installed, loose};
    game_settings_entry(app.settings, "script").install_dir = game_dir();
    game_settings_entry(app.settings, "script").installed_build = "1.0";
    // Has an install folder but neither a build nor a record, unlike "script". Its readme
    // therefore stays in each outcome below, even when the games are to go.
    game_settings_entry(app.settings, "loose").install_dir = dir_ / "games/Loose";
    write_settings(app.settings, p_);

    put(game_dir() / "bin/run", "#!/bin/sh\n");
    put(game_dir() / "data.pak", "pak");
    InstallIndex index;
    index.build = "1.0";
    // The record lists exactly the two files put into the game's folder, so an uninstall that goes
    // by it can clear the game completely.
    index.manifest = Manifest{};
    for (const char* path : {"bin/run", "data.pak"}) {
      ManifestFile f;
      f.path = path;
      index.manifest->files.push_back(f);
    }
    write_install_index(game_dir(), index);
    put(dir_ / "games/Loose/readme.txt", "not an install");
    put(saves("Script"), "slot");
    put(saves("Loose"), "slot");
    for (const char* name : {"catalogue-production.json", "catalogue-staging.json",
                             "sign-in-production.token", "sign-in-staging.token", "launcher.log"}) {
      put(dir_ / "data" / name, "x");
    }
    put(folders_file_path(p_), "{}");
    put(entry(), "[Desktop Entry]\n");
    // The length 11 is given because the header holds a zero byte, at which a plain C string would
    // end after 7. The literal is split so that a hex escape doesn't swallow the letters after it:
    // E and A are hex digits too.
    put(image(), std::string("\x7f"
                             "ELF\x02\x01\x01\x00"
                             "AI\x02",
                             11) +
                     std::string(20, '\0'));
    // Set or unset on every call, since the variable outlives a case: one without an AppImage may
    // follow one that had it.
    if (with_appimage) {
      env_.set("APPIMAGE", image().string());
    } else {
      env_.unset("APPIMAGE");
    }
    start(std::move(app));
  }

  fs::path game_dir() const { return dir_ / "games/Script"; }
  // The path follows the catalogue entry: `game` is its data folder and "Saves" the one saves
  // folder both games list.
  fs::path saves(const std::string& game) const {
    return dir_ / "gamedata" / game / "Saves" / "slot1.sav";
  }
  fs::path entry() const { return dir_ / "share/applications/com.kaverinestudio.launcher.desktop"; }
  fs::path image() const { return dir_ / "it's here" / "KVR.AppImage"; }
  std::vector<fs::path> launcher_files() const {
    std::vector<fs::path> out;
    for (const char* name :
         {"launcher-settings.json", "catalogue-production.json", "catalogue-staging.json",
          "sign-in-production.token", "sign-in-staging.token", "launcher.log"}) {
      out.push_back(dir_ / "data" / name);
    }
    out.push_back(folders_file_path(p_));
    return out;
  }

  // What is still there, by name.
  std::set<std::string> present() const {
    std::set<std::string> out;
    auto note = [&](const char* name, const fs::path& p) {
      if (fs::exists(p)) out.insert(name);
    };
    note("game", game_dir() / "bin/run");
    note("record", install_index_path(game_dir()));
    note("loose-folder", dir_ / "games/Loose/readme.txt");
    note("saves", saves("Script"));
    note("loose-saves", saves("Loose"));
    // One missing file is enough to drop "files" from the set, so expecting it proves that all
    // seven are still there.
    bool all_files = true;
    for (const fs::path& f : launcher_files()) all_files = all_files && fs::exists(f);
    if (all_files) out.insert("files");
    note("entry", entry());
    note("image", image());
    return out;
  }

  test::ScopedEnv env_;
};

// What present() gives right after build_world; a refused removal has to leave exactly this.
const std::set<std::string> kEverything = {"game",        "record", "loose-folder", "saves",
                                           "loose-saves", "files",  "entry",        "image"};

// Goes through the flags with and without an AppImage. Keeping the games outranks deleting saves:
// with both flags true, the saves stay. The launcher's own files go only together with the saves,
// and those of "loose" go too, although it isn't installed.
TEST_F(RemovalCommands, RemovesWhatWasChosenThenItself) {
  const struct {
    bool keep_games, delete_saves, appimage;
    Answer answer;
    std::set<std::string> left;
  } cases[] = {
      {true,
       true,
       true,
       value("null"),
       {"game", "record", "loose-folder", "saves", "loose-saves", "files"}},
      {true, false, false, error(kStartTheAppImage), kEverything},
      {false, false, true, value("null"), {"loose-folder", "saves", "loose-saves", "files"}},
      // A removal that cannot remove the launcher deletes nothing.
      {false, false, false, error(kStartTheAppImage), kEverything},
      {false, true, true, value("null"), {"loose-folder"}},
      {false, true, false, error(kStartTheAppImage), kEverything},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    build_world(c.appimage);
    // Taken before the command, because desktop_ still holds the exits of earlier cases. A
    // successful removal must add exactly one, a refused one none.
    const size_t exits = desktop_.calls_of("request_exit").size();
    EXPECT_EQ(
        call("remove_launcher", {{"keepGames", c.keep_games}, {"deleteSaves", c.delete_saves}}),
        c.answer)
        << c.keep_games << c.delete_saves << c.appimage;
    EXPECT_EQ(present(), c.left) << c.keep_games << c.delete_saves << c.appimage;
    EXPECT_EQ(desktop_.calls_of("request_exit").size(), exits + (c.answer.ok ? 1 : 0));
    if (c.answer.ok) {
      EXPECT_EQ(desktop_.calls_of("request_exit").back(), 0);
    }
  }
}

TEST_F(RemovalCommands, AnAppImageThatCannotBeDeletedKeepsTheGames) {
  // Permission bits don't hold root back, so the deletion would succeed and there would be nothing
  // to test.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  build_world(true);
  // Deleting a file needs write permission on the folder that holds it, not on the file, so the
  // folder is made read-only.
  fs::permissions(image().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(call("remove_launcher", {{"keepGames", false}, {"deleteSaves", true}}),
            error("Permission denied (os error 13)"));
  // Given back so that the test's folder can be deleted again. The check after it shows that the
  // refusal came before the first game or save was touched.
  fs::permissions(image().parent_path(), fs::perms::owner_all);
  EXPECT_EQ(present(), kEverything);
  EXPECT_TRUE(desktop_.calls_of("request_exit").empty());
}

// The AppImage goes first: when it cannot be deleted after all (here a folder took its place
// while the games went), the system's text is answered and the desktop entry stays.
TEST_F(RemovalCommands, AFailedDeletionOfTheAppImageIsAnsweredWithItsTextAndKeepsTheEntry) {
  build_world(true);
  test::StepGate gate;
  // The gate has to be in place before the command is sent, or the removal could run past the
  // step.
  gate.hold(host(), "remove_launcher");
  auto removal = send("remove_launcher", {{"keepGames", false}, {"deleteSaves", false}});
  ASSERT_TRUE(gate.wait_arrived());
  // By now the removal has accepted the AppImage as deletable. Swapping it here makes the later
  // deletion itself fail: unlinking a folder gives EISDIR, which is 21 on Linux.
  fs::remove(image());
  fs::create_directory(image());
  gate.open();
  EXPECT_EQ(removal.get(), error("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(desktop_.calls_of("request_exit").empty());
}

TEST_F(RemovalCommands, UninstalledGameForgetsItsBuild) {
  build_world(true);
  EXPECT_EQ(call("remove_launcher", {{"keepGames", false}, {"deleteSaves", false}}), value("null"));
  // Read back from disk, not from the running state. The settings file is still there because the
  // saves were kept, and at() would throw if the game's entry had been dropped along with its
  // build.
  EXPECT_EQ(load_settings(p_).games.at("script").installed_build, std::nullopt);
}

// A removal that deletes the games waits for every game to be left alone; one that keeps them
// touches no game's files and goes ahead while a game runs or installs, not during a move.
TEST_F(RemovalCommands, RefusedWhileAGameWhoseFilesGoIsBusyAndNothingIsDeleted) {
  // Only the AppImage and the desktop entry are gone. The saves stay although deleteSaves is true,
  // because the games are kept.
  const std::set<std::string> games_kept = {"game",  "record",      "loose-folder",
                                            "saves", "loose-saves", "files"};
  // `busy` marks the fresh state as occupied and `text` is the refusal expected. The game "gone"
  // isn't in the catalogue, so its sentence can't give a name.
  const struct {
    std::function<void(AppState&)> busy;
    std::string text;
    bool refused_keeping_games;
  } cases[] = {
      {[](AppState& s) { s.running_game->set("script"); }, "Close Script Game first.", false},
      {[](AppState& s) { s.running_game->set("gone"); }, "Another game is running. Close it first.",
       false},
      {[](AppState& s) { s.installing.set("script"); },
       "Wait for the install to finish, or stop it first.", false},
      {[](AppState& s) { s.installing.set("loose"); },
       "Wait for the install to finish, or stop it first.", false},
      {[](AppState& s) { s.moving.set({"script"}); }, "Wait for the move to finish.", true},
  };
  // Counts the removals that should succeed: four of the five cases go ahead when the games are
  // kept, so of the ten runs four end in an exit.
  size_t exits = 0;
  for (const auto& c : cases) {
    for (bool keep : {true, false}) {
      SCOPED_TRACE(c.text + (keep ? ", keeping the games" : ""));
      fs::remove_all(dir_);
      build_world(true);
      // Has to follow build_world, which starts a new state; a mark set earlier would be on the
      // old one.
      c.busy(state());
      const Answer answer = call("remove_launcher", {{"keepGames", keep}, {"deleteSaves", true}});
      if (keep && !c.refused_keeping_games) {
        EXPECT_EQ(answer, value("null"));
        EXPECT_EQ(present(), games_kept);
        ++exits;
      } else {
        EXPECT_EQ(answer, error(c.text));
        EXPECT_EQ(present(), kEverything);
      }
    }
  }
  EXPECT_EQ(desktop_.calls_of("request_exit").size(), exits);
}

// Held between its games, the removal lets nothing of any game start or change: each attempt
// is refused with the removal's sentence, and no install job ever writes into a folder that is
// being removed.
TEST_F(RemovalCommands, NothingStartsOrChangesWhileTheRemovalWorks) {
  const Answer removing = error("The launcher is being removed.");
  // Covers both games, and a second removal that keeps the games, which a running game or an
  // install alone wouldn't stop.
  const struct {
    const char* command;
    json::Value args;
  } attempts[] = {
      {"start_install", {{"game", "script"}, {"verify", false}}},
      {"start_install", {{"game", "loose"}, {"verify", true}}},
      {"launch", {{"game", "script"}}},
      {"rollback", {{"game", "script"}}},
      {"uninstall", {{"game", "loose"}}},
      {"clear_chunks", {{"game", "script"}}},
      {"move_game", {{"game", "script"}, {"parent", (dir_ / "elsewhere").string()}}},
      {"remove_launcher", {{"keepGames", true}, {"deleteSaves", false}}},
  };
  // Repeated so that both holding points get ten rounds each: even rounds hold at step 0, odd ones
  // at step 1.
  for (int round = 0; round < 20; ++round) {
    const int held = round % 2;  // before the installed game, or between the two games
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(dir_);
    build_world(true);
    test::StepGate gate;
    gate.hold(host(), "remove_launcher", held);
    auto removal = send("remove_launcher", {{"keepGames", false}, {"deleteSaves", false}});
    ASSERT_TRUE(gate.wait_arrived());
    // These calls are answered while the removal is still held, so the refusal can't wait for it
    // to end.
    for (const auto& a : attempts) EXPECT_EQ(call(a.command, a.args), removing) << a.command;
    // A refused attempt must not leave its mark behind either, neither an install nor a running
    // game.
    EXPECT_EQ(state().installing.get(), std::nullopt);
    EXPECT_EQ(state().running_game->get(), std::nullopt);
    gate.open();
    EXPECT_EQ(removal.get(), value("null"));
    // Clears the step hook before this round's gate goes out of scope.
    host().at_step = {};
    EXPECT_EQ(present(), (std::set<std::string>{"loose-folder", "saves", "loose-saves", "files"}));
  }
  EXPECT_TRUE(desktop_.calls_of("update_tray_status").empty()) << "an install job was started";
  EXPECT_TRUE(desktop_.events("game-exited").empty());
  // One exit for each of the 20 rounds; the second removal tried in each round adds none.
  EXPECT_EQ(desktop_.calls_of("request_exit").size(), 20u);
}

// A missing flag is an error and gets no default, since a guess could delete games or saves.
TEST_F(RemovalCommands, BothFlagsAreRequired) {
  build_world(true);
  EXPECT_EQ(call("remove_launcher", {{"keepGames", true}}),
            error("command remove_launcher missing required key deleteSaves"));
  EXPECT_EQ(present(), kEverything);
}

}  // namespace
}  // namespace kvr
