// Following a started game until it exits: the running-game slot is freed, the page hears
// "game-exited" and the main window comes back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/desktop.hpp"
#include "core/launch/start_game.hpp"

namespace kvr {

using RunningGameSlot = Slot<std::optional<std::string>>;

// The watcher's body: waits for `child`, empties `running`, emits "game-exited" with
// {"game": id, "code": exit status or null} and brings the main window forward.
void watch_game_exit(Desktop& desktop, const std::string& game_id,
                     const std::shared_ptr<RunningGameSlot>& running, GameProcess child);

// Runs watch_game_exit on a plain thread of its own that nobody joins. `desktop` must outlive
// the game (the shell's lives as long as the process).
void start_exit_watcher(Desktop& desktop, std::string game_id,
                        std::shared_ptr<RunningGameSlot> running, GameProcess child);

}  // namespace kvr
