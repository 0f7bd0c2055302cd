/*
 * Checks what the page is told during an install and how a run is steered from outside.
 * send_progress turns a phase and its counters into one report with a fixed name and label.
 * InstallControl is shared between threads: one sets a pause, a stop or a bandwidth limit, while
 * the worker calls check_control at its control points, where it is held during a pause and gets a
 * Cancelled error after a stop.
 */
#include "core/install/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/base/error.hpp"

namespace kvr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The name is what reports carry as `phase`; the label is the sentence shown as `message`.
TEST(InstallProgress, PhaseNamesAndLabels) {
  struct Case {
    InstallPhase phase;
    const char* name;
    const char* label;
  };
  const Case cases[] = {
      {InstallPhase::Checking, "checking", "Checking your files"},
      {InstallPhase::Indexing, "indexing", "Finding parts you already have"},
      {InstallPhase::Patching, "patching", "Patching"},
      {InstallPhase::Downloading, "downloading", "Downloading"},
      {InstallPhase::Assembling, "assembling", "Putting the files together"},
      {InstallPhase::Finishing, "finishing", "Finishing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phase_name(c.phase), c.name);
    EXPECT_EQ(phase_label(c.phase), c.label);
  }
}

TEST(InstallProgress, SendProgressCallsOnceWithTheCountersInOrderAndTheLabel) {
  std::vector<InstallProgress> got;
  ProgressCallback cb = [&](InstallProgress p) { got.push_back(std::move(p)); };
  // Six different numbers, so that a swapped pair shows. Downloaded bytes come before the rate in
  // the call, 5 and then 6, while the struct has them the other way round.
  send_progress(cb, "b7", InstallPhase::Downloading, 1, 2, 3, 4, 5, 6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InstallProgress{.phase = "downloading",
                                     .build = "b7",
                                     .done_bytes = 1,
                                     .total_bytes = 2,
                                     .files_done = 3,
                                     .files_total = 4,
                                     .bytes_per_second = 6,
                                     .downloaded_bytes = 5,
                                     .message = "Downloading"}));
  // The page receives snake_case members in ascending key order.
  EXPECT_EQ(json::to_value(got[0]).dump(),
            R"({"build":"b7","bytes_per_second":6,"done_bytes":1,"downloaded_bytes":5,)"
            R"("files_done":3,"files_total":4,"message":"Downloading","phase":"downloading",)"
            R"("total_bytes":2})");
}

// Passes one control point and says whether it threw. It blocks for as long as the control is
// paused, and an Error other than Cancelled fails the test.
bool is_cancelled(const InstallControl& control) {
  try {
    check_control(control);
    return false;
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<Cancelled>()) << e.text();
    EXPECT_EQ(e.text(), "cancelled");
    return true;
  }
}

TEST(InstallControl, FreshControlLetsTheRunGoOnAndCancelStopsIt) {
  InstallControl control;
  EXPECT_EQ(control.bandwidth_limit(), 0u);
  EXPECT_FALSE(is_cancelled(control));
  control.set_bandwidth_limit(1000);
  EXPECT_EQ(control.bandwidth_limit(), 1000u);
  control.cancel();
  // A stop is a state of its own and doesn't count as a pause.
  EXPECT_FALSE(control.paused());
  EXPECT_TRUE(is_cancelled(control));
  EXPECT_TRUE(is_cancelled(control));  // stays stopped
}

// A control point held by a pause returns (or throws) promptly once the pause ends.
TEST(InstallControl, PausedControlPointWakesAtOnceOnResumeOrStop) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "resume");
    InstallControl control;
    control.set_paused(true);
    std::promise<void> entered;
    auto run = std::async(std::launch::async, [&] {
      entered.set_value();
      bool cancelled = is_cancelled(control);
      return std::make_pair(cancelled, Clock::now());
    });
    // Waits until the thread is really running, so the timeout below shows that it is held and not
    // that it started late.
    entered.get_future().wait();
    // Still held after a while.
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    const auto released = Clock::now();
    if (stop) {
      // The pause is not lifted first: a stop has to wake a held thread by itself.
      control.cancel();
    } else {
      control.set_paused(false);
    }
    ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
    auto [cancelled, woke] = run.get();
    EXPECT_EQ(cancelled, stop);
    // The 2 s above merely keep a stuck thread from passing unnoticed; this is the real demand.
    // `woke` is read in the worker itself, so delays in this thread don't count.
    EXPECT_LT(woke - released, 50ms);
  }
}

TEST(InstallControl, TimedWaitEndsAtItsDeadlineOrAtOnceOnStop) {
  InstallControl control;
  auto start = Clock::now();
  control.wait_until_or_cancelled(start + 100ms);
  EXPECT_GE(Clock::now() - start, 100ms);

  // The deadline is far beyond the test, so an end within 2 s can only come from the stop. The
  // wait then returns normally; an exception would come out of get() below.
  auto wait = std::async(std::launch::async, [&] {
    control.wait_until_or_cancelled(Clock::now() + 60s);
    return Clock::now();
  });
  EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
  const auto stopped = Clock::now();
  control.cancel();
  ASSERT_EQ(wait.wait_for(2s), std::future_status::ready);
  EXPECT_LT(wait.get() - stopped, 50ms);
}

TEST(InstallControl, PauseAndResumeMayAlternate) {
  InstallControl control;
  std::atomic<int> passed{0};
  std::atomic<bool> done{false};
  std::thread run([&] {
    while (!done) {
      try {
        check_control(control);
      } catch (const Error&) {
        // An exception that left the thread's function would end the process.
        return;
      }
      ++passed;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    control.set_paused(true);
    // Gives a pass already under way the time to finish before the count is read.
    std::this_thread::sleep_for(20ms);
    const int held = passed;
    std::this_thread::sleep_for(30ms);
    // One pass is allowed, for a thread that got through its control point just before the pause
    // and counts only now.
    EXPECT_LE(passed - held, 1) << "ran on while paused";
    control.set_paused(false);
    std::this_thread::sleep_for(20ms);
  }
  const int before = passed;
  std::this_thread::sleep_for(30ms);
  EXPECT_GT(passed, before) << "did not run on after the last resume";
  done = true;
  control.cancel();
  run.join();
}

}  // namespace
}  // namespace kvr
