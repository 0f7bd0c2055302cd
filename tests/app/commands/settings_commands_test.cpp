/*
 * Drives the save_settings and save_game_settings commands from their JSON arguments to their
 * answers, then compares the places that have to agree: the returned View, the settings in memory
 * and the settings file read back with load_settings. The tests start a state, put a game into a
 * condition such as installed, installing, moving or running, and send choices of folder, channel
 * or updates. Some tables run their cases against one state, so a case begins with what the one
 * before it left. Others drop the state after a case and start again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "core/install/progress.hpp"
#include "core/local/folders.hpp"
#include "core/local/settings.hpp"
#include "tests/app/commands/service_harness.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

using test::error;

class SettingsCommands : public test::ServiceHarness {
 protected:
  // "demo" (channels release and beta, started by bin/demo) and "deep", named "Deep & Dark".
  void start_games() {
    // The order here fixes the indexes used below: demo is games[0] in a View and deep is
    // games[1]. Deep is a demo with three fields replaced. The "&" in its name matters to the
    // folder tests, because the folder made from "Deep & Dark" is "Deep and Dark".
    start_with(std::nullopt, false, {demo(), demo([](standin::testing::Json& g) {
                                       g["id"] = "deep";
                                       g["name"] = "Deep & Dark";
                                       g["channels"] = {{{"id", "early"}, {"label", "Early"}}};
                                     })});
  }
  // A refused command fails the test with the answer's text and yields an empty value, so that the
  // refusal is not parsed as a View.
  json::Value view_of(const test::Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json::Value();
  }
  // Gives a copy, so changing it does not reach the state. It takes no lock, so it belongs after a
  // command has answered, not beside one that is still running.
  GameSettings entry(const std::string& id) { return game_settings_of(state().app.settings, id); }
  // Tells a game without an entry from one whose entry holds default values, which the copy from
  // entry() cannot show.
  bool has_entry(const std::string& id) { return state().app.settings.games.count(id) > 0; }
  // This one file is enough for demo to count as installed; no install index is written.
  void install_demo_at(const fs::path& dir) {
    kvr::testing::write_bytes(dir / "bin/demo", "#!/bin/sh\n");
  }
};

TEST_F(SettingsCommands, SaveSettingsChangesWhatItIsGivenAndReachesTheRunningJob) {
  start_games();
  auto job = std::make_shared<InstallControl>();
  // 700 matches neither the saved limit of 0 nor the 500 sent later, so the checks can tell an
  // untouched job from an updated one.
  job->set_bandwidth_limit(700);
  state().install_control.set(job);

  // A call without arguments is valid: it answers the View and still writes the settings file.
  json::Value v = view_of(call("save_settings"));
  EXPECT_EQ(v["bandwidthLimit"], 0);
  EXPECT_EQ(load_settings(p_).bandwidth_limit, 0u);
  EXPECT_TRUE(fs::exists(settings_path(p_)));
  EXPECT_EQ(job->bandwidth_limit(), 700u);  // untouched without a limit

  v = view_of(call("save_settings",
                   {{"bandwidthLimit", 500}, {"autoUpdate", false}, {"closeQuits", true}}));
  EXPECT_EQ(v["bandwidthLimit"], 500);
  EXPECT_EQ(v["autoUpdate"], false);
  EXPECT_EQ(v["closeQuits"], true);
  // closeQuits is held twice, in the settings and as a flag in the state, and one call has to
  // change both.
  EXPECT_TRUE(state().close_quits.load());
  EXPECT_EQ(job->bandwidth_limit(), 500u);
  // Read back from disk, so that a change made in memory but not written would be caught.
  Settings saved = load_settings(p_);
  EXPECT_EQ(saved.bandwidth_limit, 500u);
  EXPECT_FALSE(saved.auto_update);
  EXPECT_TRUE(saved.close_quits);

  // A limit of 0 lifts it from the job in progress; null changes nothing.
  view_of(call("save_settings", {{"bandwidthLimit", 0}, {"closeQuits", nullptr}}));
  EXPECT_EQ(job->bandwidth_limit(), 0u);
  EXPECT_TRUE(state().close_quits.load());

  // The limit is unsigned, so a negative number is refused with an answer that names the argument
  // and the expected type. A fraction is refused too, and the saved limit is still 0 after both.
  EXPECT_EQ(call("save_settings", {{"bandwidthLimit", -1}}),
            error("invalid args `bandwidthLimit` for command `save_settings`: invalid value: "
                  "integer `-1`, expected u64"));
  EXPECT_EQ(call("save_settings", {{"bandwidthLimit", 1.5}}).ok, false);
  EXPECT_EQ(load_settings(p_).bandwidth_limit, 0u);
}

// The steps have to overlap: the install takes the limit of 1 into its control, save_settings then
// puts 0 there, and the install must go on with the new value. If the job read its limit once at
// the start, the wait at the end would run out.
TEST_F(SettingsCommands, ALimitLiftedWhileAnInstallRunsLetsItFinish) {
  start_with(token_for("dev"));
  state().app.settings.bandwidth_limit = 1;  // the demo's parts would take a day
  // The job is held at its first request while the limit is lifted.
  server_->set_faults({{.path = "/v1/launcher/games/", .delay_ms = 300, .times = 1}});
  // The command answers null while the install is still to be done, so the test can go on beside
  // it.
  ASSERT_EQ(call("start_install", {{"game", "demo"}, {"verify", false}}), test::value("null"));
  // The job has taken the old limit into its control before its first request.
  for (int i = 0; i < 200 && state().install_control.get()->bandwidth_limit() != 1; ++i) {
    // 200 pauses of 1 ms come to roughly 200 ms, inside the 300 ms for which the first request is
    // held. The loop is bounded so that a limit not taken up fails the assertion below instead of
    // hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(state().install_control.get()->bandwidth_limit(), 1u);
  json::Value v = view_of(call("save_settings", {{"bandwidthLimit", 0}}));
  // The View still naming demo as busy shows that the limit was lifted during the install and not
  // after it.
  EXPECT_EQ(v["busy"], "demo");
  EXPECT_EQ(state().install_control.get()->bandwidth_limit(), 0u);
  // FAIL leaves the test at once, so the cancel has to come before it; otherwise the slow job
  // would be left running.
  if (!wait_for_tasks(std::chrono::seconds(20))) {
    call("cancel_install");
    FAIL() << "the install kept the lifted limit";
  }
  EXPECT_EQ(desktop_.events("install-done").size(), 1u);
}

TEST_F(SettingsCommands, InstallFoldersMustBePlainAndKeepClearOfTheLaunchersOwnFolders) {
  start_games();
  const std::string data = data_dir(p_).string();
  const std::string home = home_dir()->string();
  // The cases share one state and their order counts. A refusal must leave the record as it was,
  // so the accepted "/games" is followed by an installDir of "", which clears the record before
  // the refusals start.
  struct Case {
    json::Value args;
    std::string answer;                      // empty: the View
    std::optional<std::string> install_dir;  // afterwards
  };
  const std::string deep_default = (library_dir(p_) / "Deep and Dark").string();
  // An installParent gets the game's folder name appended, so "/games" records "/games/Deep and
  // Dark", while an installDir is recorded as given. The explicit length of 7 keeps the zero byte
  // inside "/ga\0mes"; without it the string would end early as the plain path "/ga". In the last
  // case both keys are given: the parent decides, and the relative installDir draws no refusal.
  const Case cases[] = {
      {{{"installParent", "/games"}}, "", "/games/Deep and Dark"},
      {{{"installDir", ""}}, "", std::nullopt},
      {{{"installParent", "games"}}, "Choose a folder.", std::nullopt},
      {{{"installParent", ""}}, "Choose a folder.", std::nullopt},
      {{{"installParent", "/"}}, "Choose a folder.", std::nullopt},
      {{{"installParent", "/games/.."}}, "Choose a folder.", std::nullopt},
      {{{"installParent", "/games//x"}}, "Choose a folder.", std::nullopt},
      {{{"installParent", std::string("/ga\0mes", 7)}}, "Choose a folder.", std::nullopt},
      {{{"installDir", "relative/Deep"}}, "Choose a folder.", std::nullopt},
      {{{"installDir", "/games/./Deep"}}, "Choose a folder.", std::nullopt},
      {{{"installDir", "/"}}, "Choose a folder.", std::nullopt},
      {{{"installDir", data}}, "Choose a folder.", std::nullopt},
      {{{"installDir", fs::path(data).parent_path().string()}}, "Choose a folder.", std::nullopt},
      {{{"installDir", library_dir(p_).string()}}, "Choose a folder.", std::nullopt},
      {{{"installDir", home}}, "Choose a folder.", std::nullopt},
      {{{"installDir", "/games/Deep"}}, "", "/games/Deep"},
      {{{"installDir", ""}}, "", std::nullopt},
      {{{"installParent", "/elsewhere"}, {"installDir", "relative"}},
       "",
       "/elsewhere/Deep and Dark"},
  };
  for (const Case& c : cases) {
    json::Value args = c.args;
    args["game"] = "deep";
    test::Answer a = call("save_game_settings", args);
    if (c.answer.empty()) {
      json::Value v = view_of(a);
      // The View shows the folder in effect, so a cleared record appears there as the default
      // path, while the file and the memory hold no folder.
      EXPECT_EQ(v["games"][1]["installDir"], c.install_dir.value_or(deep_default)) << args.dump();
      EXPECT_EQ(load_settings(p_).games["deep"].install_dir, c.install_dir) << args.dump();
    } else {
      EXPECT_EQ(a, error(c.answer)) << args.dump();
    }
    // Checked after refusals as well: a refused folder must not reach the settings in memory.
    EXPECT_EQ(entry("deep").install_dir, c.install_dir) << args.dump();
  }
}

TEST_F(SettingsCommands, AParentWhoseGameFolderWouldBeOrHoldTheDataFolderIsRefused) {
  // The two data folders are the game's would-be folder itself and one inside it. The parent sent
  // below, dir_, is a plain absolute path; what is refused is the folder joined from it, dir_ /
  // "Deep and Dark".
  for (const char* data : {"Deep and Dark", "Deep and Dark/inner"}) {
    ::setenv("KVRCMDTEST_DATA_DIR", (dir_ / data).c_str(), 1);
    start_games();
    EXPECT_EQ(call("save_game_settings", {{"game", "deep"}, {"installParent", dir_.string()}}),
              error("Choose a folder."))
        << data;
    // A refusal leaves not even an empty entry behind.
    EXPECT_FALSE(has_entry("deep"));
    // The next pass needs a state started with its own data folder.
    drop_state();
  }
}

TEST_F(SettingsCommands, AnInstalledOrBusyGameKeepsItsFolder) {
  start_games();
  install_demo_at(library_dir(p_) / "Demo");
  EXPECT_EQ(call("save_game_settings", {{"game", "demo"}, {"installDir", "/x"}}),
            error("Move Demo instead of choosing a new folder."));
  EXPECT_EQ(call("save_game_settings", {{"game", "demo"}, {"installParent", "/x"}}),
            error("Use Move to relocate an installed game."));
  // The channel's change came first and stays in memory.
  EXPECT_EQ(call("save_game_settings", {{"game", "demo"}, {"channel", "beta"}, {"installDir", ""}}),
            error("Move Demo instead of choosing a new folder."));
  // Even "", which stands for the default folder where demo already lies, is refused once the game
  // is installed.
  EXPECT_EQ(entry("demo").channel, "beta");
  EXPECT_EQ(entry("demo").install_dir, std::nullopt);

  // The install job of a game keeps its folder; the channel's change came first and stays.
  state().installing.set("deep");
  EXPECT_EQ(call("save_game_settings",
                 {{"game", "deep"}, {"channel", "early"}, {"installParent", "/games"}}),
            error("Wait for the install to finish, or stop it first."));
  EXPECT_EQ(entry("deep").channel, "early");
  EXPECT_EQ(entry("deep").install_dir, std::nullopt);
  // Choices that leave the folder alone go on meanwhile.
  view_of(call("save_game_settings", {{"game", "deep"}, {"pinned", true}}));
  EXPECT_TRUE(entry("deep").pinned);
}

// A busy game is refused only where its folder would change, and only once the command's own
// checks have passed: their answers say more about what to do.
TEST_F(SettingsCommands, ABusyGameIsRefusedOnlyWhereItsFolderWouldChange) {
  const std::string install = "Wait for the install to finish, or stop it first.";
  const std::string deep_default = (library_dir(p_) / "Deep and Dark").string();
  // The busy function puts a game's id into one of three slots: installing, moving or
  // running_game. Folders are compared by where they lead, not by spelling: a recorded
  // "/games/Deep and Dark/" and an installParent of "/games" give the same folder, so nothing
  // would change and the busy game is not refused.
  const struct {
    const char* what;
    std::function<void(AppState&)> busy;
    // With nullopt nothing is recorded, and the folder deep uses is the default one.
    std::optional<std::string> folder_before;  // deep's recorded folder
    json::Value args;
    std::string answer;  // empty: the View
  } cases[] = {
      {"installed demo runs",
       [](AppState& s) { s.running_game->set("demo"); },
       std::nullopt,
       {{"game", "demo"}, {"installDir", "/x"}},
       "Move Demo instead of choosing a new folder."},
      {"installed demo runs",
       [](AppState& s) { s.running_game->set("demo"); },
       std::nullopt,
       {{"game", "demo"}, {"installParent", "/x"}},
       "Use Move to relocate an installed game."},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"installParent", "rel"}},
       "Choose a folder."},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"installDir", "games/Deep"}},
       "Choose a folder."},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"channel", "nope"}, {"installDir", "/games/Deep"}},
       "That channel isn't offered for this game."},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"installDir", "/games/Deep"}},
       install},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"installParent", "/games"}},
       install},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       "/games/Deep",
       {{"game", "deep"}, {"installDir", ""}},
       install},
      {"move",
       [](AppState& s) { s.moving.set({"deep"}); },
       std::nullopt,
       {{"game", "deep"}, {"installDir", "/games/Deep"}},
       "Wait for the move to finish."},
      {"runs without its executable",
       [](AppState& s) { s.running_game->set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"installDir", "/games/Deep"}},
       "Close Deep & Dark first."},
      // The folder it already uses, however it is named, changes nothing.
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       "/games/Deep",
       {{"game", "deep"}, {"installDir", "/games/Deep"}},
       ""},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"installDir", ""}},
       ""},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       deep_default,
       {{"game", "deep"}, {"installDir", ""}},
       ""},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       "/games/Deep and Dark/",
       {{"game", "deep"}, {"installParent", "/games"}},
       ""},
      {"own install",
       [](AppState& s) { s.installing.set("deep"); },
       std::nullopt,
       {{"game", "deep"}, {"installParent", library_dir(p_).string()}},
       ""},
      {"another game installs",
       [](AppState& s) { s.installing.set("demo"); },
       std::nullopt,
       {{"game", "deep"}, {"installDir", "/games/Deep"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.args.dump());
    start_games();
    install_demo_at(library_dir(p_) / "Demo");
    // Written straight into memory before the slot is set, so that the starting folder does not
    // depend on a command accepting it.
    if (c.folder_before)
      game_settings_entry(state().app.settings, "deep").install_dir = *c.folder_before;
    c.busy(state());
    const test::Answer a = call("save_game_settings", c.args);
    if (c.answer.empty()) {
      // An accepted case has to answer a View; the recorded folder is not compared here.
      view_of(a);
    } else {
      EXPECT_EQ(a, error(c.answer));
      EXPECT_EQ(entry("deep").install_dir, c.folder_before) << "the folder stays";
    }
    // A fresh state for the next case keeps a slot set by this one from making it busy.
    drop_state();
  }
}

TEST_F(SettingsCommands, AnInstalledGameIsSentToMoveBeforeItsFolderIsLookedAt) {
  start_games();
  install_demo_at(library_dir(p_) / "Demo");
  const std::string move = "Move Demo instead of choosing a new folder.";
  const std::string use_move = "Use Move to relocate an installed game.";
  const std::string data = data_dir(p_).string();
  // For installDir the installed game is noticed before the path is judged, so even "relative"
  // gets the Move answer. For installParent one check comes earlier: "relative" and "" are refused
  // as folders, while "/games/.." begins with a slash and so gets as far as the Move answer.
  const struct {
    const char* key;
    std::string folder;
    std::string answer;
  } cases[] = {
      {"installDir", "relative", move},
      {"installDir", "/", move},
      {"installDir", "", move},
      {"installDir", "/games/./Demo", move},
      {"installDir", data, move},
      {"installDir", "/games/Demo", move},
      // A parent must begin with "/" before anything else is asked of it.
      {"installParent", "relative", "Choose a folder."},
      {"installParent", "", "Choose a folder."},
      {"installParent", "/", use_move},
      {"installParent", "/games/..", use_move},
      {"installParent", "/games//x", use_move},
      {"installParent", data, use_move},
      {"installParent", "/games", use_move},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("save_game_settings", {{"game", "demo"}, {c.key, c.folder}}), error(c.answer))
        << c.key << " " << c.folder;
    EXPECT_EQ(entry("demo").install_dir, std::nullopt) << c.key << " " << c.folder;
  }
}

TEST_F(SettingsCommands, ChoicesApplyInTheirFixedOrder) {
  start_games();
  struct Case {
    json::Value args;
    // nullopt means that the game has no choice of its own.
    std::optional<bool> auto_update;
    bool update_held;
  };
  // The cases share one state. followAutoUpdate wins over autoUpdate, clearing the game's own
  // choice and the hold, and updateHeld takes effect after that: sent together, updateHeld and
  // followAutoUpdate end with no own choice but with the hold on. In the last case
  // followAutoUpdate is false and clears nothing, so autoUpdate false is recorded and the hold
  // from the case before remains.
  const Case cases[] = {
      {{{"autoUpdate", false}}, false, false},
      {{{"followAutoUpdate", true}, {"autoUpdate", false}}, std::nullopt, false},
      {{{"autoUpdate", true}, {"updateHeld", true}}, true, true},
      {{{"followAutoUpdate", true}}, std::nullopt, false},
      {{{"updateHeld", true}, {"followAutoUpdate", true}}, std::nullopt, true},
      {{{"followAutoUpdate", false}, {"autoUpdate", false}}, false, true},
  };
  for (const Case& c : cases) {
    json::Value args = c.args;
    args["game"] = "demo";
    view_of(call("save_game_settings", args));
    EXPECT_EQ(entry("demo").auto_update, c.auto_update) << args.dump();
    EXPECT_EQ(entry("demo").update_held, c.update_held) << args.dump();
  }
}

TEST_F(SettingsCommands, ChannelLastAndPinned) {
  start_games();
  // Nothing to change: no entry is made, and the file is still written.
  view_of(call("save_game_settings", {{"game", "deep"}, {"last", false}}));
  EXPECT_FALSE(has_entry("deep"));
  EXPECT_TRUE(fs::exists(settings_path(p_)));

  // "Beta" differs from an offered id by its capital, "early" is offered for deep but not for
  // demo, and "" names no channel. An id has to match the game's own list exactly.
  for (const char* channel : {"Beta", "early", ""}) {
    EXPECT_EQ(call("save_game_settings", {{"game", "demo"}, {"channel", channel}}),
              error("That channel isn't offered for this game."))
        << channel;
  }
  EXPECT_FALSE(has_entry("demo"));

  json::Value v = view_of(call("save_game_settings", {{"game", "deep"}, {"pinned", true}}));
  EXPECT_EQ(v["games"][1]["pinned"], true);
  // Comparing the whole entry as text shows that pinning set one field and left the others at
  // their defaults.
  GameSettings pinned;
  pinned.pinned = true;
  EXPECT_EQ(json::write_compact(entry("deep")), json::write_compact(pinned));

  // One call carries two choices that end up in different places: the channel in demo's own entry,
  // the last game at the top of the View.
  v = view_of(call("save_game_settings", {{"game", "demo"}, {"channel", "beta"}, {"last", true}}));
  EXPECT_EQ(v["lastGame"], "demo");
  EXPECT_EQ(v["games"][0]["channel"], "beta");
  EXPECT_EQ(load_settings(p_).games["demo"].channel, "beta");

  EXPECT_EQ(call("save_game_settings", {{"game", "nope"}, {"pinned", true}}),
            error("That game isn't in your library."));
}

}  // namespace
}  // namespace kvr
