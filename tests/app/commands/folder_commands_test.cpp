/*
 * Runs `choose_folders` and `answer_legacy` over a user data folder of the test's own and checks
 * the answered view, the saved settings, the folder record and the files themselves. An accepted
 * choice closes the question about the folders, while a refused one leaves it open and moves
 * nothing. Tests that start over wait for the tasks first, then drop the host and after it the
 * state the host works on.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/files.hpp"
#include "core/local/folders.hpp"
#include "core/local/settings.hpp"
#include "tests/app/commands/command_harness.hpp"

namespace kvr {
namespace {

using test::error;

constexpr const char* kGeneral =
    "Something went wrong. Try again, and if it keeps happening, contact support from Settings.";

// The data folder is the default one below a user data folder of the test's own, so that the
// folder record and a data move work as on a player's machine.
class FolderCommands : public test::CommandHarness {
 protected:
  // The base constructor has already pointed KVRCMDTEST_DATA_DIR at a folder; it is unset again
  // here, or the default folder would never be used. The old XDG_DATA_HOME is copied into a string
  // because the pointer from getenv need not survive the setenv.
  FolderCommands() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME")) saved_xdg_ = xdg;
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
    ::unsetenv("KVRCMDTEST_DATA_DIR");
  }
  ~FolderCommands() override {
    // A variable that was not set before is removed, since an empty value is not the same as none.
    if (saved_xdg_) {
      ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  fs::path default_data() const { return dir_ / "xdg" / p_.folders.data; }
  json::Value view_of(const test::Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    // A refusal carries a sentence and no JSON, so it is reported as a failure and never reaches
    // the parser.
    return a.ok ? json::parse(a.text) : json::Value();
  }

  std::optional<std::string> saved_xdg_;
};

TEST_F(FolderCommands, KeepOrNothingGivenOnlyAnswersTheQuestion) {
  // The first call names folders along with `keep`. They are ignored: the data folder stays the
  // default one and no record is written.
  for (const json::Value& args : {json::Value{{"keep", true}, {"library", "/lib"}, {"data", "/d"}},
                                  json::Value{{"keep", false}}}) {
    // The first round saved the question as answered; without removing the settings the second
    // round would start with it closed.
    fs::remove(settings_path(p_));
    start();
    ASSERT_FALSE(state().app.settings.folders_chosen);
    json::Value v = view_of(call("choose_folders", args));
    EXPECT_EQ(v["needsFolders"], false) << args.dump();
    EXPECT_EQ(v["dataDir"], default_data().string()) << args.dump();
    EXPECT_TRUE(load_settings(p_).folders_chosen) << args.dump();
    EXPECT_FALSE(fs::exists(folders_file_path(p_))) << args.dump();
  }
}

TEST_F(FolderCommands, ADataFolderThatIsNoFullPathIsRefused) {
  start();
  // An empty text counts as a given folder and is refused, whereas leaving `data` out means no
  // change.
  for (const char* data : {"relative", ""}) {
    EXPECT_EQ(call("choose_folders", {{"keep", false}, {"data", data}, {"library", "/lib"}}),
              error("Choose a full path."))
        << data;
  }
  EXPECT_FALSE(state().app.settings.folders_chosen);
  EXPECT_FALSE(load_settings(p_).folders_chosen);
  EXPECT_FALSE(fs::exists(folders_file_path(p_)));
}

TEST_F(FolderCommands, AMovedDataFolderIsFoundAgainAfterARestart) {
  start();
  const fs::path old_data = default_data();
  // Known bytes in the old folder, to tell afterwards that the file itself moved.
  write_atomic(old_data / "launcher.log", "[1] before\n");
  const fs::path target = dir_ / "moved" / "data";
  json::Value v = view_of(
      call("choose_folders",
           {{"keep", false}, {"data", target.string()}, {"library", (dir_ / "games").string()}}));
  EXPECT_EQ(v["dataDir"], target.string());
  EXPECT_EQ(v["libraryDir"], (dir_ / "games").string());
  EXPECT_EQ(v["needsFolders"], false);
  EXPECT_FALSE(fs::exists(old_data / "launcher-settings.json"));
  EXPECT_FALSE(fs::exists(old_data / "launcher.log"));
  EXPECT_EQ(read_file(target / "launcher.log"), "[1] before\n");
  // The record stays in the default data folder and names the new one.
  EXPECT_EQ(read_folders_key("DataDir", p_), target);

  EXPECT_TRUE(wait_for_tasks());
  host_.reset();
  state_.reset();
  // A fresh load, as after a restart. The environment says nothing about the new folder, so it can
  // only be found through the record in the default one.
  App reloaded = load_app(std::nullopt, p_);
  EXPECT_TRUE(reloaded.settings.folders_chosen);
  EXPECT_EQ(data_dir(p_), target);
  EXPECT_TRUE(fs::exists(target / "launcher-settings.json"));
}

TEST_F(FolderCommands, TheSameDataFolderUnderAnotherSpellingMovesNothing) {
  start();
  write_atomic(default_data() / "launcher.log", "[1] stays\n");
  // The trailing slash makes the text differ while the folder is the same. Comparing the texts
  // would take this for a move of the folder onto itself.
  const std::string same = default_data().string() + "/";
  view_of(call("choose_folders", {{"keep", false}, {"data", same}}));
  EXPECT_EQ(read_file(default_data() / "launcher.log"), "[1] stays\n");
  EXPECT_TRUE(load_settings(p_).folders_chosen);
  EXPECT_EQ(data_dir(p_), default_data());
}

// While the variable sets the data folder the library lies inside it and the record is not read,
// so a choice that would change a folder is refused with a sentence and nothing changes: no
// files move, nothing is recorded and the question stays open. The folders in use pass.
TEST_F(FolderCommands, AFolderChoiceThatCannotTakeEffectWhileTheVariableIsSetSaysSo) {
  const fs::path overridden = dir_ / "override";
  const std::string in_use = overridden.string(), games = (overridden / "Games").string();
  const std::string other = (dir_ / "other").string();
  constexpr const char* kData =
      "The data folder is set by KVRCMDTEST_DATA_DIR. Unset it and restart the launcher to move "
      "the data.";
  constexpr const char* kLibrary =
      "The games library is set by KVRCMDTEST_DATA_DIR. Unset it and restart the launcher to "
      "choose another library.";
  struct Case {
    const char* what;
    json::Value args;
    const char* refused;  // none: the View
  };
  // When both folders would change, the sentence about the data is the one given. Extra slashes at
  // the end do not make a folder another one, and `keep` wins over any folders sent with it.
  const Case cases[] = {
      {"another data folder", {{"keep", false}, {"data", other}}, kData},
      {"another library", {{"keep", false}, {"library", other}}, kLibrary},
      {"both, as the first-run pickers send them",
       {{"keep", false}, {"library", other}, {"data", other + "/data"}},
       kData},
      {"another data folder with the library in use",
       {{"keep", false}, {"library", games}, {"data", other}},
       kData},
      {"the folders in use, spelt otherwise",
       {{"keep", false}, {"library", games + "/"}, {"data", in_use + "//"}},
       nullptr},
      {"keep", {{"keep", true}, {"library", other}, {"data", other}}, nullptr},
  };
  ::setenv("KVRCMDTEST_DATA_DIR", overridden.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the case before has saved, so that an accepted choice can't leave the question
    // closed for the next case.
    fs::remove_all(dir_ / "xdg");
    fs::remove_all(overridden);
    start();
    write_atomic(overridden / "launcher.log", "[1] stays\n");
    test::Answer answer = call("choose_folders", c.args);
    if (c.refused) {
      EXPECT_EQ(answer, error(c.refused));
      EXPECT_FALSE(state().app.settings.folders_chosen);
      EXPECT_FALSE(load_settings(p_).folders_chosen);
    } else {
      json::Value v = view_of(answer);
      EXPECT_EQ(v["dataDir"], in_use);
      EXPECT_EQ(v["libraryDir"], games);
      EXPECT_EQ(v["needsFolders"], false);
    }
    EXPECT_EQ(read_file(overridden / "launcher.log"), "[1] stays\n");
    // A refused choice must not create the folder it names, and `keep` must not touch it either.
    EXPECT_FALSE(fs::exists(other));
    // The record of a real installation stays untouched.
    EXPECT_FALSE(fs::exists(folders_file_path(p_)));
    EXPECT_TRUE(wait_for_tasks());
    host_.reset();
    state_.reset();
  }
}

TEST_F(FolderCommands, ABadLibraryIsRefusedBeforeTheDataMoves) {
  start();
  write_atomic(default_data() / "launcher.log", "[1] stays\n");
  const fs::path target = dir_ / "target";
  // The data folder alone would be fine; the relative library is what fails. It has to be checked
  // first, because a refusal after the move would leave the data in a new place with the question
  // still open.
  EXPECT_EQ(
      call("choose_folders", {{"keep", false}, {"data", target.string()}, {"library", "games"}}),
      error(kGeneral));
  EXPECT_EQ(read_file(default_data() / "launcher.log"), "[1] stays\n");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(folders_file_path(p_)));

  // Alone, a bad library is refused by its record; the question stays open.
  EXPECT_EQ(call("choose_folders", {{"keep", false}, {"library", ""}}), error(kGeneral));
  EXPECT_FALSE(load_settings(p_).folders_chosen);
  // The refusals before have left nothing behind that stops a good choice.
  json::Value v = view_of(call("choose_folders", {{"keep", false}, {"library", "/games"}}));
  EXPECT_EQ(v["libraryDir"], "/games");
  EXPECT_EQ(read_folders_key("LibraryDir", p_), fs::path("/games"));
}

TEST_F(FolderCommands, TheOlderLaunchersQuestion) {
  start();
  // The removal fails here, and a failed one must not be recorded as an answer.
  EXPECT_EQ(call("answer_legacy", {{"remove", true}}), error(kGeneral));
  EXPECT_FALSE(load_settings(p_).legacy_uninstall_answered);
  // Answering a second time is accepted and changes nothing.
  for (int i = 0; i < 2; ++i) {
    view_of(call("answer_legacy", {{"remove", false}}));
    EXPECT_TRUE(load_settings(p_).legacy_uninstall_answered);
  }
  EXPECT_EQ(call("answer_legacy"), error("command answer_legacy missing required key remove"));
}

}  // namespace
}  // namespace kvr
