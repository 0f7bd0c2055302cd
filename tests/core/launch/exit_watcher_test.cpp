#include "core/launch/exit_watcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "tests/core/launch/script_game.hpp"

namespace kvr {
namespace {

// Records what the watcher asks of the shell; `wait_event` blocks until an event arrived.
class RecordingDesktop : public Desktop {
 public:
  void open_url(const std::string&) override {}
  void bring_main_window_forward() override { note("forward"); }
  void show_main_window() override { note("show"); }
  void minimize_main_window() override { note("minimize"); }
  bool main_window_inactive() override { return true; }
  void show_notification(const std::string&, const std::string&) override {}
  void update_tray_status(bool) override {}
  void emit(const std::string& event, const json::Value& payload) override {
    note(event + " " + payload.dump());
  }
  bool request_exit(int) override { return true; }
  void spawn_detached(const std::vector<std::string>&) override {}

  std::vector<std::string> wait_calls(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class ExitWatcherTest : public ::testing::Test {
 protected:
  GameProcess start() {
    return start_game(s_.game(), s_.install(), Environment::Production, std::nullopt, "release",
                      s_.product());
  }
  test::ScriptGame s_;
  RecordingDesktop desktop_;
  std::shared_ptr<RunningGameSlot> running_ = std::make_shared<RunningGameSlot>("script");
};

TEST_F(ExitWatcherTest, ExitStatusIsReportedAndTheSlotFreedBeforeTheEvent) {
  s_.set_exit_code(3);
  watch_game_exit(desktop_, "script", running_, start());
  EXPECT_EQ(running_->get(), std::nullopt);
  EXPECT_EQ(desktop_.wait_calls(2),
            (std::vector<std::string>{R"(game-exited {"code":3,"game":"script"})", "forward"}));
}

TEST_F(ExitWatcherTest, AGameKilledBySignalGivesNullOnTheWatcherThread) {
  s_.hold();
  GameProcess child = start();
  s_.wait_started();
  start_exit_watcher(desktop_, "script", running_, child);
  EXPECT_EQ(running_->get(), "script");  // held while the game runs
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(desktop_.wait_calls(2),
            (std::vector<std::string>{R"(game-exited {"code":null,"game":"script"})", "forward"}));
  EXPECT_EQ(running_->get(), std::nullopt);
}

TEST_F(ExitWatcherTest, AFailedWaitStillFreesTheSlotWithNull) {
  // A pid that is no child of ours: the wait fails at once.
  watch_game_exit(desktop_, "script", running_, GameProcess(::getppid()));
  EXPECT_EQ(running_->get(), std::nullopt);
  EXPECT_EQ(desktop_.wait_calls(1).front(), R"(game-exited {"code":null,"game":"script"})");
}

}  // namespace
}  // namespace kvr
