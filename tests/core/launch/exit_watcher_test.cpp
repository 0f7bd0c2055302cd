#include "core/launch/exit_watcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "tests/core/launch/script_game.hpp"
#include "tests/support/recording_desktop.hpp"

namespace kvr {
namespace {

// The shell's calls once `n` have arrived (up to 10 s).
std::vector<std::string> wait_calls(const test::RecordingDesktop& desktop, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (desktop.calls().size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::string> out;
  for (const auto& c : desktop.calls()) {
    out.push_back(c.name == "emit" ? c.value[0].get<std::string>() + " " + c.value[1].dump()
                                   : c.name);
  }
  return out;
}

class ExitWatcherTest : public ::testing::Test {
 protected:
  GameProcess start() {
    return start_game(s_.game(), s_.install(), Environment::Production, std::nullopt, "release",
                      s_.product());
  }
  test::ScriptGame s_;
  test::RecordingDesktop desktop_;
  std::shared_ptr<RunningGameSlot> running_ = std::make_shared<RunningGameSlot>("script");
};

TEST_F(ExitWatcherTest, ExitStatusIsReportedAndTheSlotFreedBeforeTheEvent) {
  s_.set_exit_code(3);
  watch_game_exit(desktop_, "script", running_, start());
  EXPECT_EQ(running_->get(), std::nullopt);
  EXPECT_EQ(wait_calls(desktop_, 2),
            (std::vector<std::string>{R"(game-exited {"code":3,"game":"script"})",
                                      "bring_main_window_forward"}));
}

TEST_F(ExitWatcherTest, AGameKilledBySignalGivesNullOnTheWatcherThread) {
  s_.hold();
  GameProcess child = start();
  s_.wait_started();
  ExitWatcher watcher(desktop_, "script", running_,
                      [](std::function<void()> work) { std::thread(std::move(work)).detach(); });
  watcher.follow(child);
  EXPECT_EQ(running_->get(), "script");  // held while the game runs
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(wait_calls(desktop_, 2),
            (std::vector<std::string>{R"(game-exited {"code":null,"game":"script"})",
                                      "bring_main_window_forward"}));
  EXPECT_EQ(running_->get(), std::nullopt);
}

// What the launch asks of the window once the game is handed over comes before the window is
// brought back, even for a game that has already ended; a throw there leaves the game followed.
TEST_F(ExitWatcherTest, TheEndIsReportedOnlyAfterWhatFollowRunsOnTheCallersThread) {
  const auto detached = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  const std::string exited = R"(game-exited {"code":0,"game":"script"})";
  {
    GameProcess child = start();
    ExitWatcher watcher(desktop_, "script", running_, detached);
    watcher.follow(child, [&] {
      siginfo_t info{};
      ::waitid(P_PID, child.pid(), &info, WEXITED | WNOWAIT);  // ended, not yet reaped
      // The watcher gets a moment to report; it must not take it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (desktop_.calls().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      desktop_.minimize_main_window();
    });
  }
  EXPECT_EQ(wait_calls(desktop_, 3), (std::vector<std::string>{"minimize_main_window", exited,
                                                               "bring_main_window_forward"}));

  running_->set("script");
  GameProcess child = start();
  ExitWatcher watcher(desktop_, "script", running_, detached);
  EXPECT_THROW(watcher.follow(child, [] { throw std::runtime_error("window"); }),
               std::runtime_error);
  EXPECT_EQ(wait_calls(desktop_, 5).at(3), exited);
  EXPECT_EQ(running_->get(), std::nullopt);
}

TEST_F(ExitWatcherTest, AWatcherHandedNoGameEndsWithoutTouchingAnything) {
  std::promise<void> ended;
  {
    ExitWatcher unused(desktop_, "script", running_, [&](std::function<void()> work) {
      std::thread([work = std::move(work), &ended] {
        work();
        ended.set_value();
      }).detach();
    });
  }
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running_->get(), "script") << "the launch that made it frees the slot itself";
  EXPECT_TRUE(desktop_.calls().empty());

  // A thread that cannot be made: the starter's error comes out.
  EXPECT_THROW(ExitWatcher(desktop_, "script", running_,
                           [](std::function<void()>) {
                             throw std::system_error(EAGAIN, std::generic_category());
                           }),
               std::system_error);
}

TEST_F(ExitWatcherTest, AFailedWaitStillFreesTheSlotWithNull) {
  // A pid that is no child of ours: the wait fails at once.
  watch_game_exit(desktop_, "script", running_, GameProcess(::getppid()));
  EXPECT_EQ(running_->get(), std::nullopt);
  EXPECT_EQ(wait_calls(desktop_, 1).front(), R"(game-exited {"code":null,"game":"script"})");
}

}  // namespace
}  // namespace kvr
