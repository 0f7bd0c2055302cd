// What an install run tells the rest of the launcher while it works (phase and counters), and
// how the rest of the launcher steers it (pause, stop, bandwidth limit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace kvr {

// The phases of a run, in the order a run reports them.
enum class InstallPhase { Checking, Indexing, Patching, Downloading, Assembling, Finishing };

// "checking", "indexing", ...: the phase as it travels.
std::string_view phase_name(InstallPhase phase);
// "Checking your files", ...: the text shown for the phase.
std::string_view phase_label(InstallPhase phase);

// One progress report, sent to the page as JSON with these member names.
struct InstallProgress {
  std::string phase;
  std::string build;
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t files_done = 0;
  uint64_t files_total = 0;
  uint64_t bytes_per_second = 0;
  uint64_t downloaded_bytes = 0;
  std::string message;

  bool operator==(const InstallProgress&) const = default;
};

// Receives every report of a run. Called from the run's thread only, never two at once, but
// not necessarily on the thread that made it.
using ProgressCallback = std::function<void(InstallProgress)>;

// Builds the report (build name, phase name and label, the counters as given) and hands it to
// the callback at once.
void send_progress(const ProgressCallback& callback, std::string_view build, InstallPhase phase,
                   uint64_t done_bytes, uint64_t total_bytes, uint64_t files_done,
                   uint64_t files_total, uint64_t downloaded_bytes, uint64_t bytes_per_second);

// Shared by the command layer, the install job and its run; one per job, so a stop request of
// one job never reaches the next. Every field is an independent atomic: the pause and cancel
// commands never wait for the central state's lock or for the run.
class InstallControl {
 public:
  uint64_t bandwidth_limit() const { return bandwidth_limit_.load(std::memory_order_relaxed); }
  void set_bandwidth_limit(uint64_t bytes_per_second) {
    bandwidth_limit_.store(bytes_per_second, std::memory_order_relaxed);
  }

  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // true pauses, false resumes; a run waiting at a control point wakes at once.
  void set_paused(bool paused);
  // Stops the run at its next control point; also clears the pause, as the stop must go through.
  void cancel();

  // Blocks while paused and not cancelled; returns as soon as either changes.
  void wait_while_paused() const;
  // Blocks until `deadline` or a stop, whichever comes first.
  void wait_until_or_cancelled(std::chrono::steady_clock::time_point deadline) const;

 private:
  void changed();

  std::atomic<uint64_t> bandwidth_limit_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> cancelled_{false};
  // Only for waking the waiter: the flags themselves are read without it.
  mutable std::mutex wake_mutex_;
  mutable std::condition_variable wake_;
};

// The run's control point: waits while paused, throws Cancelled once stopped.
void check_control(const InstallControl& control);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::InstallProgress> {
  static constexpr std::string_view name = "InstallProgress";
  static constexpr auto fields = std::make_tuple(
      json::req("phase", &InstallProgress::phase), json::req("build", &InstallProgress::build),
      json::req("done_bytes", &InstallProgress::done_bytes),
      json::req("total_bytes", &InstallProgress::total_bytes),
      json::req("files_done", &InstallProgress::files_done),
      json::req("files_total", &InstallProgress::files_total),
      json::req("bytes_per_second", &InstallProgress::bytes_per_second),
      json::req("downloaded_bytes", &InstallProgress::downloaded_bytes),
      json::req("message", &InstallProgress::message));
};
