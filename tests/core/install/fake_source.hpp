// A part source for the install-engine tests: bodies from a map, with hooks for faults, a record
// of what was fetched and the largest number of fetches seen in flight at once; and what a phase
// after indexing is given, around it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/install/parts.hpp"

namespace kvr::testing {

class FakeSource : public PartSource {
 public:
  std::map<std::string, std::string> bodies;
  std::chrono::milliseconds delay{0};
  std::function<void(const std::string&)> on_fetch;

  std::string fetch_part(const std::string& key) override {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard g(mutex_);
      fetched_.push_back(key);
    }
    if (on_fetch) on_fetch(key);
    std::this_thread::sleep_for(delay);
    --in_flight_;
    auto it = bodies.find(key);
    if (it == bodies.end()) throw message_error("no such part " + key);
    return it->second;
  }

  std::vector<std::string> fetched() {
    std::lock_guard g(mutex_);
    return fetched_;
  }
  int max_in_flight() const { return max_in_flight_; }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::mutex mutex_;
  std::vector<std::string> fetched_;
};

// The source, control, run total and progress a phase after indexing is given; every report is
// kept in order.
struct PhaseRecorder {
  FakeSource source;
  InstallControl control;
  std::atomic<uint64_t> run_total{0};
  std::vector<InstallProgress> reports;
  ProgressCallback progress = [this](InstallProgress p) { reports.push_back(std::move(p)); };

  PhaseContext phase() { return {source, control, progress, "b2", run_total}; }
};

}  // namespace kvr::testing
