// Following a started game until it exits: the running-game slot is freed, the page hears
// "game-exited" and the main window comes back.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/base/desktop.hpp"
#include "core/base/start_thread.hpp"
#include "core/launch/start_game.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

using RunningGameSlot = Slot<std::optional<std::string>>;

// The watcher's body: waits for `child`, empties `running`, emits "game-exited" with
// {"game": id, "code": exit status or null} and brings the main window forward.
void watch_game_exit(Desktop& desktop, const std::string& game_id,
                     const std::shared_ptr<RunningGameSlot>& running, GameProcess child);

// A game's watcher, on a thread made before the game starts: a launch that cannot get a thread
// starts no game, rather than one that nobody reaps and that keeps the running slot forever.
// follow() hands the started game over; without it the thread ends at once, touching nothing.
// `desktop` must outlive the game (the shell's lives as long as the process).
class ExitWatcher {
 public:
  // Throws what `start_thread` throws when it cannot make the thread.
  ExitWatcher(Desktop& desktop, std::string game_id, std::shared_ptr<RunningGameSlot> running,
              const StartThread& start_thread);
  ~ExitWatcher();
  ExitWatcher(const ExitWatcher&) = delete;
  ExitWatcher& operator=(const ExitWatcher&) = delete;

  // Hands `child` to the thread, which runs watch_game_exit on it, then runs `then` here: the
  // thread reports the game's end only after `then` has returned or thrown, so what `then` asks
  // of the window (minimising it) comes before the window is brought back, and a throw from it
  // leaves the game followed all the same.
  void follow(GameProcess child, const std::function<void()>& then = {});

 private:
  std::promise<std::optional<GameProcess>> child_;
  std::promise<void> then_done_;
  bool handed_ = false;
};

}  // namespace kvr
