#include "core/install/progress.hpp"

#include "core/base/error.hpp"

namespace kvr {
namespace {

struct PhaseText {
  std::string_view name;
  std::string_view label;
};

constexpr PhaseText kPhases[] = {
    {"checking", "Checking your files"},
    {"indexing", "Finding parts you already have"},
    {"patching", "Patching"},
    {"downloading", "Downloading"},
    {"assembling", "Putting the files together"},
    {"finishing", "Finishing"},
};

}  // namespace

std::string_view phase_name(InstallPhase phase) { return kPhases[static_cast<size_t>(phase)].name; }

std::string_view phase_label(InstallPhase phase) {
  return kPhases[static_cast<size_t>(phase)].label;
}

void send_progress(const ProgressCallback& callback, std::string_view build, InstallPhase phase,
                   uint64_t done_bytes, uint64_t total_bytes, uint64_t files_done,
                   uint64_t files_total, uint64_t downloaded_bytes, uint64_t bytes_per_second) {
  if (!callback) return;
  callback(InstallProgress{
      .phase = std::string(phase_name(phase)),
      .build = std::string(build),
      .done_bytes = done_bytes,
      .total_bytes = total_bytes,
      .files_done = files_done,
      .files_total = files_total,
      .bytes_per_second = bytes_per_second,
      .downloaded_bytes = downloaded_bytes,
      .message = std::string(phase_label(phase)),
  });
}

// The flag is stored under the wake mutex so a waiter between its test and its wait cannot miss
// the notification.
void InstallControl::set_paused(bool paused) {
  {
    std::lock_guard lock(wake_mutex_);
    paused_.store(paused, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

void InstallControl::cancel() {
  {
    std::lock_guard lock(wake_mutex_);
    cancelled_.store(true, std::memory_order_relaxed);
    paused_.store(false, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

void InstallControl::wait_while_paused() const {
  std::unique_lock lock(wake_mutex_);
  wake_.wait(lock, [this] { return !paused() || cancelled(); });
}

void InstallControl::wait_until_or_cancelled(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_until(lock, deadline, [this] { return cancelled(); });
}

void check_control(const InstallControl& control) {
  control.wait_while_paused();
  if (control.cancelled()) throw Error(Cancelled{});
}

}  // namespace kvr
