// Work handed to the window's thread: at once there, queued from any other thread whether or not
// a loop turns, and dropped once the loop has ended.
#include "app/shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and on which thread.
struct Runs {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::function<void()> work(int n) {
    return [this, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

// Turns the default context on this thread for `time`, or until `done`.
void turn_loop(std::chrono::milliseconds time, const std::function<bool()>& done = {}) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end && !(done && done())) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
}

TEST(MainThread, OnTheWindowThreadWorkRunsAtOnce) {
  Runs runs;
  EXPECT_TRUE(on_window_thread());
  run_on_main(runs.work(1));
  EXPECT_EQ(runs.order, std::vector<int>{1});
}

// No loop turns and nobody holds the context, so the caller could take it: the work still waits
// for the window thread, and keeps its order.
TEST(MainThread, WorkFromAnotherThreadWaitsForTheWindowThreadWhileNoLoopTurns) {
  Runs runs;
  std::thread([&] {
    EXPECT_FALSE(on_window_thread());
    for (int n = 1; n <= 3; ++n) run_on_main(runs.work(n));
  }).join();
  EXPECT_EQ(runs.count(), 0u) << "the work ran on the calling thread";
  turn_loop(5s, [&] { return runs.count() == 3; });
  EXPECT_EQ(runs.order, (std::vector<int>{1, 2, 3}));
  for (const auto& id : runs.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainThread, AWorkerWaitsForTheAnswerOfTheWindowThread) {
  std::optional<std::thread::id> answered_on;
  std::atomic<bool> answered{false};
  std::thread worker([&] {
    answered_on = ask_main<std::optional<std::thread::id>>(
        [] { return std::optional(std::this_thread::get_id()); }, std::nullopt);
    answered = true;
  });
  turn_loop(5s, [&] { return answered.load(); });
  worker.join();
  EXPECT_EQ(answered_on, std::optional(std::this_thread::get_id()));
}

// The end is for good, so it is tried in a process of its own.
TEST(MainThreadDeathTest, AfterTheLoopEndsWorkFromOtherThreadsIsDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runs runs;
        std::thread([&] { run_on_main(runs.work(1)); }).join();  // queued before the end
        main_loop_ended();
        bool fallback = false;
        std::thread([&] {
          run_on_main(runs.work(2));
          fallback = ask_main<bool>([] { return false; }, true);
        }).join();
        turn_loop(300ms);
        const bool dropped = runs.count() == 0 && fallback;
        run_on_main(runs.work(3));  // the window thread itself still works
        std::exit(dropped && runs.order == std::vector<int>{3} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvr
