#include "core/launch/exit_watcher.hpp"

#include <thread>
#include <utility>

namespace kvr {

void watch_game_exit(Desktop& desktop, const std::string& game_id,
                     const std::shared_ptr<RunningGameSlot>& running, GameProcess child) {
  std::optional<int> code = child.wait();
  running->set(std::nullopt);
  json::Value payload{{"game", game_id}, {"code", nullptr}};
  if (code) payload["code"] = *code;
  desktop.emit("game-exited", payload);
  // Only a minimised window comes back; one hidden in the tray stays hidden.
  desktop.bring_main_window_forward();
}

void start_exit_watcher(Desktop& desktop, std::string game_id,
                        std::shared_ptr<RunningGameSlot> running, GameProcess child) {
  std::thread([&desktop, id = std::move(game_id), slot = std::move(running), child]() mutable {
    watch_game_exit(desktop, id, slot, child);
  }).detach();
}

}  // namespace kvr
