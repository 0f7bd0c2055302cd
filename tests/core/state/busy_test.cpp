/*
 * Checks how starting, installing, moving and removing keep each other out through the slots in
 * AppState. claim_launch and claim_install look at the slots and reserve their own in one step,
 * answering with a refusal text or with nullopt when granted. MoveMark and RemovalMark hold their
 * slot for a scope and clear it at the end, unless keep leaves the removal in force. The tests
 * fill slots by hand and compare the answers, or race two threads for them.
 */
#include "core/state/busy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvr {
namespace {

Game game(const std::string& id, const std::string& name) {
  Game g;
  g.id = id;
  g.name = name;
  return g;
}

class BusyTest : public ::testing::Test {
 protected:
  AppState state{App{}};
  Game alpha = game("alpha", "Alpha");
  Game beta = game("beta", "Beta");
};

using Opt = std::optional<std::string>;

// What each check answers for the game "alpha" while one slot names alpha or another game.
TEST_F(BusyTest, EachCheckRefusesOnlyItsOwnGameAndSaysWhy) {
  struct Case {
    const char* busy;  // "running", "installing", "moving" or "removing"
    std::string who;
    // An empty value means that alpha is let through; otherwise it is the exact text of the
    // refusal.
    Opt not_busy, install, launch;
  };
  const std::vector<Case> cases = {
      {"running", "alpha", "Close Alpha first.", "Close Alpha before updating it.",
       "Alpha is already running."},
      {"running", "beta", {}, {}, "Another game is running. Close it first."},
      {"installing", "alpha", "Wait for the install to finish, or stop it first.",
       "An install is already running.", "Wait for the install to finish, or stop it first."},
      {"installing",
       "beta",
       {},
       "Another game is installing. Wait for it to finish, or stop it "
       "first.",
       {}},
      {"moving", "alpha", "Wait for the move to finish.", "Wait for the move to finish.",
       "Wait for the move to finish."},
      {"moving", "beta", {}, {}, {}},
      {"removing", "", kLauncherBeingRemoved, kLauncherBeingRemoved, kLauncherBeingRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.busy) + " " + c.who);
    AppState s{App{}};
    const std::string busy = c.busy;
    if (busy == "running") s.running_game->set(c.who);
    if (busy == "installing") s.installing.set(c.who);
    // This slot holds a collection of ids, where the running and installing slots hold one at
    // most.
    if (busy == "moving") s.moving.set({c.who});
    if (busy == "removing") s.removing.set(true);
    const Opt installing_before = s.installing.get();
    const Opt running_before = s.running_game->get();

    // Comes before the claims because it reserves nothing, so the row's slots are still as they
    // were set.
    EXPECT_EQ(ensure_not_busy(s, alpha), c.not_busy);
    EXPECT_EQ(claim_install(s, alpha), c.install);
    // A refusal changes nothing; a grant reserves the slot.
    EXPECT_EQ(s.installing.get(), c.install ? installing_before : Opt("alpha"));
    // A granted install has just filled this slot and would make the launch below fail. Putting
    // the old value back lets claim_launch be judged by the row's own slot alone.
    s.installing.set(installing_before);
    EXPECT_EQ(claim_launch(s, alpha), c.launch);
    EXPECT_EQ(s.running_game->get(), c.launch ? running_before : Opt("alpha"));
  }
}

TEST_F(BusyTest, AClaimedInstallKeepsTheGameFromStartingAndTheReverse) {
  ASSERT_EQ(claim_install(state, alpha), std::nullopt);
  EXPECT_EQ(claim_launch(state, alpha), Opt("Wait for the install to finish, or stop it first."));
  EXPECT_EQ(claim_launch(state, beta), std::nullopt);  // another game may start meanwhile
  // A claim has no scope that ends it, so both slots are emptied by hand before the reverse order
  // is tried.
  state.installing.set(std::nullopt);
  state.running_game->set(std::nullopt);

  ASSERT_EQ(claim_launch(state, alpha), std::nullopt);
  EXPECT_EQ(claim_install(state, alpha), Opt("Close Alpha before updating it."));
  EXPECT_EQ(claim_install(state, beta), std::nullopt);
}

TEST_F(BusyTest, TwoClaimsAtOnceNeverBothPass) {
  for (int round = 0; round < 200; ++round) {
    AppState s{App{}};
    std::atomic<int> granted = 0;
    // Both threads spin on this flag, so that their claims fall close together. Otherwise the
    // first could be done before the second has started.
    std::atomic<bool> go = false;
    auto install = [&] {
      while (!go) {
      }
      if (!claim_install(s, alpha)) ++granted;
    };
    auto launch = [&] {
      while (!go) {
      }
      if (!claim_launch(s, alpha)) ++granted;
    };
    std::thread a(install), b(launch);
    go = true;
    a.join();
    b.join();
    // Exactly one, not at most one: a round in which the two claims refuse each other fails as
    // well.
    ASSERT_EQ(granted, 1) << "round " << round;
  }
}

TEST_F(BusyTest, ARemovalAndAStartAtOnceNeverBothPass) {
  for (int round = 0; round < 200; ++round) {
    AppState s{App{}};
    std::atomic<bool> go = false;
    std::atomic<bool> removal_marked = false, started = false;
    std::thread remove([&] {
      while (!go) {
      }
      RemovalMark mark(s, {alpha}, false);
      if (!mark.refusal()) {
        removal_marked = true;
        // Without this the mark would be cleared as the thread ends, and a start that came later
        // would rightly pass, leaving both flags set.
        mark.keep();
      }
    });
    std::thread start([&] {
      while (!go) {
      }
      // Odd rounds race an install against the removal, even rounds a launch.
      if (round % 2 ? !claim_install(s, alpha) : !claim_launch(s, alpha)) started = true;
    });
    go = true;
    remove.join();
    start.join();
    // The flags must differ, so the round fails both when the two passed and when neither did.
    ASSERT_NE(removal_marked, started) << "round " << round;
  }
}

TEST_F(BusyTest, TheRemovalMarkRefusesWhileAnythingIsBusyAndIsClearedUnlessKept) {
  const struct {
    std::function<void(AppState&)> busy;
    // The id "gone" belongs to none of the games given to the mark, so a running one cannot be
    // named and the general text is used.
    Opt refusal;
    // The answer when the games stay: a running game or an install is then no obstacle, but a move
    // or another removal still is.
    Opt refusal_keeping_games;
  } table[] = {
      {[](AppState&) {}, std::nullopt, std::nullopt},
      {[](AppState& s) { s.running_game->set("beta"); }, "Close Beta first.", std::nullopt},
      {[](AppState& s) { s.running_game->set("gone"); }, "Another game is running. Close it first.",
       std::nullopt},
      {[](AppState& s) { s.installing.set("alpha"); },
       "Wait for the install to finish, or stop it first.", std::nullopt},
      {[](AppState& s) { s.installing.set("gone"); },
       "Wait for the install to finish, or stop it first.", std::nullopt},
      {[](AppState& s) { s.moving.set({"gone"}); }, "Wait for the move to finish.",
       "Wait for the move to finish."},
      {[](AppState& s) { s.removing.set(true); }, kLauncherBeingRemoved, kLauncherBeingRemoved},
  };
  struct Case {
    std::function<void(AppState&)> busy;
    bool games_stay;
    Opt refusal;
  };
  std::vector<Case> cases;
  for (const auto& t : table) {
    // Each row is tried with the games leaving and with them staying, so 7 rows give 14 cases.
    cases.push_back({t.busy, false, t.refusal});
    cases.push_back({t.busy, true, t.refusal_keeping_games});
  }
  for (const auto& c : cases) {
    AppState s{App{}};
    c.busy(s);
    // In the last row the slot is already true, and a refused mark must leave it so when its scope
    // ends.
    const bool removing_before = s.removing.get();
    {
      RemovalMark mark(s, {alpha, beta}, c.games_stay);
      EXPECT_EQ(mark.refusal(), c.refusal) << c.games_stay;
      // A granted mark must show true. After a refusal the earlier value must stand, which is true
      // only where another removal was under way.
      EXPECT_EQ(s.removing.get(), !c.refusal || removing_before) << "a refusal marks nothing";
      if (!c.refusal) {
        // In the cases where games stay, beta may be running or alpha installing at this point.
        // The removal must therefore be reported ahead of those reasons.
        EXPECT_EQ(claim_install(s, beta), Opt(kLauncherBeingRemoved));
        MoveMark move(s, alpha);
        EXPECT_EQ(move.refusal(), Opt(kLauncherBeingRemoved));
      }
    }
    EXPECT_EQ(s.removing.get(), removing_before) << "cleared, or the other removal's kept";
  }
  {
    RemovalMark mark(state, {alpha}, false);
    ASSERT_EQ(mark.refusal(), std::nullopt);
    // The block ends here, so the refusal below shows that the mark outlives its object.
    mark.keep();
  }
  EXPECT_EQ(claim_launch(state, alpha), Opt(kLauncherBeingRemoved)) << "the launcher is leaving";
}

TEST_F(BusyTest, TheMoveMarkIsClearedHoweverTheMoveEnds) {
  try {
    MoveMark mark(state, alpha);
    ASSERT_EQ(mark.refusal(), std::nullopt);
    EXPECT_EQ(ensure_not_busy(state, alpha), Opt("Wait for the move to finish."));
    // The mark covers one game, so beta is not held up by alpha's move.
    EXPECT_EQ(ensure_not_busy(state, beta), std::nullopt);
    {
      MoveMark second(state, alpha);  // a second move of the same game is refused
      EXPECT_EQ(second.refusal(), Opt("Wait for the move to finish."));
    }
    EXPECT_EQ(ensure_not_busy(state, alpha), Opt("Wait for the move to finish."))
        << "a refused mark must not clear the one that holds";
    // Leaves the scope by an exception, so only the destructor of the mark can clear the slot.
    throw std::runtime_error("the copy failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ensure_not_busy(state, alpha), std::nullopt);
  EXPECT_TRUE(state.moving.get().empty());
}

TEST_F(BusyTest, AMoveIsRefusedForAGameThatRunsOrInstalls) {
  state.running_game->set("alpha");
  {
    MoveMark mark(state, alpha);
    EXPECT_EQ(mark.refusal(), Opt("Close Alpha first."));
    // A refused mark must not enter its game into the slot, not even while the mark object exists.
    EXPECT_TRUE(state.moving.get().empty());
  }
  state.running_game->set(std::nullopt);
  state.installing.set("alpha");
  MoveMark mark(state, alpha);
  EXPECT_EQ(mark.refusal(), Opt("Wait for the install to finish, or stop it first."));
  // alpha's refused mark is still in scope and alpha is still installing, yet neither stands in
  // the way of moving beta.
  MoveMark other(state, beta);
  EXPECT_EQ(other.refusal(), std::nullopt);
}

}  // namespace
}  // namespace kvr
