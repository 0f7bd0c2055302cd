// The record shared by every thread: `App` behind the central lock, and the small slots that must
// be reachable without that lock. Lock order: `app_lock` before `install_control`, `installing`
// and `running_game`; `installing` before `running_game` before `moving` before `removing`. A
// slot's lock is held only to read, take or replace its value (see core/state/busy.hpp for the
// checks that hold several).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/api/signin.hpp"
#include "core/desktop/deep_link.hpp"
#include "core/install/progress.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"

namespace kvr {

// A mutex that hands the lock out in the order it was asked for, so a command waiting for the
// central state is never overtaken indefinitely by later ones. Usable with std::unique_lock.
class FairMutex {
 public:
  void lock();
  void unlock();
  // The holder and the waiters that have taken their turn; lets tests order their callers.
  uint64_t in_line();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// One value under its own small lock.
template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Leaves a default value behind.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `fn` on the value under the slot's lock, so a test and a change happen in one hold.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  explicit AppState(App loaded) : app(std::move(loaded)), close_quits(app.settings.close_quits) {}

  FairMutex app_lock;  // the central state's lock: taken before any reading or change of `app`
  App app;

  // Shared with a launched game's exit watcher, which clears it when the game ends.
  std::shared_ptr<Slot<std::optional<std::string>>> running_game =
      std::make_shared<Slot<std::optional<std::string>>>();
  Slot<std::shared_ptr<InstallControl>> install_control{std::make_shared<InstallControl>()};
  Slot<std::optional<std::string>> installing;       // id of the game whose install job runs
  Slot<std::optional<std::string>> installing_name;  // its display name
  Slot<std::set<std::string>> moving;                // ids of the games whose folder is being moved
  Slot<bool> removing;        // the launcher's removal runs: no game may start, install or change
  SignInSlot sign_in_cancel;  // the cancel handle of the sign-in waiting for the browser
  Slot<std::optional<DeepLink>> pending_deep_link;
  // Handles of the shell's tray menu pause item and tray icon; opaque to the core.
  Slot<std::shared_ptr<void>> tray_pause_item;
  Slot<std::shared_ptr<void>> tray;
  std::atomic<bool> offline{false};
  std::atomic<bool> close_quits;
};

// Start-up repair: under the central lock, finishes an interrupted swap in the install folder of
// every catalogue game. A game's failure is logged and the next game follows.
void recover_installs(AppState& state, const Product& p = product());

}  // namespace kvr
