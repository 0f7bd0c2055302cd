/*
 * Drives the launch and sync_game commands with a scripted game and checks who holds the running
 * slot before, during and after a play. A launch replies as soon as the game has started; its exit
 * is reported later, so the tests read the reply first and then wait for the "game-exited" event.
 * The desktop records its calls, which lets the tests check the window requests and that a refused
 * launch makes none. A second launch has to wait for the first exit, because the slot stays taken
 * until then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/local/settings.hpp"
#include "core/state/busy.hpp"
#include "tests/app/commands/command_harness.hpp"
#include "tests/core/launch/script_game.hpp"

namespace kvr {
namespace {

using test::error;
using test::value;

// The games "script" and "other" share one install folder, so both run the same scripted program
// under different ids. The game "missing" is in the catalogue but has no linux part and no install
// folder, so its lookup succeeds and its start is refused.
class LaunchCommands : public test::CommandHarness {
 protected:
  LaunchCommands() {
    App app = load_app(std::nullopt, p_);
    Game other = s_.game();
    other.id = "other";
    other.name = "Other Game";
    Game missing = s_.game();
    missing.id = "missing";
    missing.name = "Missing Game";
    missing.linux.reset();
    app.catalogue = Catalogue{};
    app.catalogue->games = {s_.game(), other, missing};
    game_settings_entry(app.settings, "script").install_dir = s_.install();
    game_settings_entry(app.settings, "other").install_dir = s_.install();
    start(std::move(app));
  }

  // Waits until `n` "game-exited" events have come and the running slot is empty again.
  std::vector<json::Value> wait_exits(size_t n) {
    // `n` counts events since the start of the test, so a second play waits for 2. When the ten
    // seconds run out, the events so far are returned without a failure, which is why callers
    // check the size. Both conditions are needed: the next launch would be refused if the event
    // had come but the slot were still taken.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (desktop_.events("game-exited").size() >= n && !state().running_game->get()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return desktop_.events("game-exited");
  }
  Game game(const std::string& id) { return find_game(state(), id); }

  test::ScriptGame s_;
};

TEST_F(LaunchCommands, StartsMinimisesAndReportsTheExit) {
  // A code other than 0 shows that the event carries the program's own exit code.
  s_.set_exit_code(3);
  EXPECT_EQ(call("launch", {{"game", "script"}}), value("null"));
  auto exits = wait_exits(1);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0], (json::Value{{"game", "script"}, {"code", 3}}));
  EXPECT_EQ(state().running_game->get(), std::nullopt);

  // The wait ends once the slot is empty, so this exact list also relies on the window coming
  // forward before the slot is freed; otherwise it could be read one call short.
  std::vector<std::string> order;
  for (const auto& c : desktop_.calls()) order.push_back(c.name);
  EXPECT_EQ(order, (std::vector<std::string>{"minimize_main_window", "emit",
                                             "bring_main_window_forward"}));
  // The last play is recorded and written.
  EXPECT_EQ(load_settings(p_).last_game, "script");
  EXPECT_TRUE(load_settings(p_).games["script"].last_played_at);
}

TEST_F(LaunchCommands, OneGameAtATime) {
  // Keeps the program running until release(), so the refusals below cannot race with its exit.
  s_.hold();
  EXPECT_EQ(call("launch", {{"game", "script"}}), value("null"));
  s_.wait_started();
  // The sentence depends on who holds the slot: the same game is named, a different one is not.
  EXPECT_EQ(call("launch", {{"game", "script"}}), error("Script Game is already running."));
  EXPECT_EQ(call("launch", {{"game", "other"}}), error("Another game is running. Close it first."));
  EXPECT_EQ(state().running_game->get(), "script");
  s_.release();
  ASSERT_EQ(wait_exits(1).size(), 1u);
  // Freed by the watcher: the next launch goes ahead at once.
  EXPECT_EQ(call("launch", {{"game", "other"}}), value("null"));
  EXPECT_EQ(wait_exits(2).back(), (json::Value{{"game", "other"}, {"code", 0}}));
}

TEST_F(LaunchCommands, AFailedStartFreesTheSlot) {
  EXPECT_EQ(call("launch", {{"game", "missing"}}),
            error("Missing Game isn't installed in this folder yet."));
  EXPECT_EQ(state().running_game->get(), std::nullopt);
  EXPECT_EQ(call("launch", {{"game", "nope"}}), error("That game isn't in your library."));
  EXPECT_EQ(call("launch", json::Value::object()),
            error("command launch missing required key game"));
  // None of the three refusals got as far as minimising the window or emitting an event.
  EXPECT_TRUE(desktop_.calls().empty());
  EXPECT_EQ(call("launch", {{"game", "script"}}), value("null"));
  EXPECT_EQ(wait_exits(1).size(), 1u);
}

TEST_F(LaunchCommands, AGameStartedIsFollowedWhateverTheWindowRequestThrows) {
  // The window request comes after the start, so this launch replies with an error although the
  // game is running. Its exit must still be reported, or the slot would stay taken and block later
  // launches.
  desktop_.fail_minimize = true;
  EXPECT_EQ(call("launch", {{"game", "script"}}), error(test::kGeneralSentence));
  ASSERT_EQ(wait_exits(1).size(), 1u) << "the game was left unfollowed";
  EXPECT_EQ(state().running_game->get(), std::nullopt);
  desktop_.fail_minimize = false;
  EXPECT_EQ(call("launch", {{"game", "script"}}), value("null"));
  EXPECT_EQ(wait_exits(2).size(), 2u);
}

TEST_F(LaunchCommands, WithoutAThreadForTheWatcherNoGameStartsAndTheSlotIsFreed) {
  host().start_thread = test::no_thread;
  EXPECT_EQ(call("launch", {{"game", "script"}}), error(test::kGeneralSentence));
  EXPECT_EQ(state().running_game->get(), std::nullopt);
  // No play time in the settings shows that the thread is obtained before the game is started and
  // recorded.
  EXPECT_EQ(state().app.settings.games["script"].last_played_at, std::nullopt) << "not started";
  EXPECT_TRUE(desktop_.calls().empty());
  // Threads again: the next launch goes ahead.
  host().start_thread = start_task;
  EXPECT_EQ(call("launch", {{"game", "script"}}), value("null"));
  EXPECT_EQ(wait_exits(1).size(), 1u);
}

TEST_F(LaunchCommands, RefusedWhileThatGameInstallsOrMoves) {
  // Only the mark is set, with no install behind it. It stays on "script" to the end of the test,
  // so the last launch of "other" runs beside it.
  state().installing.set("script");
  EXPECT_EQ(call("launch", {{"game", "script"}}),
            error("Wait for the install to finish, or stop it first."));
  {
    // The mark lasts as long as this object, so the block's end lifts it and "other" can launch
    // below.
    MoveMark move(state(), game("other"));
    EXPECT_EQ(call("launch", {{"game", "other"}}), error("Wait for the move to finish."));
  }
  EXPECT_EQ(state().running_game->get(), std::nullopt);
  // Another game's install does not stand in the way.
  EXPECT_EQ(call("launch", {{"game", "other"}}), value("null"));
  EXPECT_EQ(wait_exits(1).size(), 1u);
}

TEST_F(LaunchCommands, LaunchAndInstallOfOneGameNeverBothBegin) {
  const Game g = game("script");
  int launched = 0, installed = 0;
  for (int i = 0; i < 40; ++i) {
    // send() returns a future without waiting, so the launch competes with the claim made on this
    // thread.
    auto reply = send("launch", {{"game", "script"}});
    // Every other round the launch gets a head start of a varying few microseconds, so each side
    // wins some rounds and some are close.
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(5 * i));
    // claim_install returns a value when it refuses and nothing when the claim is made.
    const bool install_claimed = !claim_install(state(), g).has_value();
    const bool launch_ok = reply.get().ok;
    EXPECT_FALSE(launch_ok && install_claimed) << "round " << i;
    // The claim is released only after the launch reply is in. Released earlier, it could let the
    // launch succeed in the same round.
    if (install_claimed) {
      ++installed;
      state().installing.set(std::nullopt);
    }
    if (launch_ok) {
      ++launched;
      // `launched` is also the total of exits expected so far. Waiting for it empties the slot
      // before the next round.
      ASSERT_EQ(wait_exits(launched).size(), size_t(launched));
    }
  }
  // Together with the check in each round, a sum of 40 means exactly one side won every time, so
  // the two never refuse each other.
  EXPECT_EQ(launched + installed, 40);
}

TEST_F(LaunchCommands, SyncGameAnswersTheViewWithoutTheGameRunning) {
  s_.hold();
  EXPECT_EQ(call("launch", {{"game", "script"}}), value("null"));
  s_.wait_started();
  auto running = call("sync_game", {{"game", "script"}});
  ASSERT_TRUE(running.ok);
  // The view names the running game by its id; after the exit the same key is null.
  EXPECT_EQ(json::parse(running.text)["running"], "script");
  s_.release();
  ASSERT_EQ(wait_exits(1).size(), 1u);
  auto after = call("sync_game", {{"game", "script"}});
  ASSERT_TRUE(after.ok);
  const json::Value view = json::parse(after.text);
  EXPECT_TRUE(view["running"].is_null());
  EXPECT_EQ(view["lastGame"], "script");
  // The view lists the whole catalogue, including the game that cannot be started.
  EXPECT_EQ(view["games"].size(), 3u);
  EXPECT_EQ(call("sync_game", {{"game", "nope"}}), error("That game isn't in your library."));
}

}  // namespace
}  // namespace kvr
