#include "core/launch/exit_watcher.hpp"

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

ExitWatcher::ExitWatcher(Desktop& desktop, std::string game_id,
                         std::shared_ptr<RunningGameSlot> running,
                         const StartThread& start_thread) {
  start_thread([&desktop, id = std::move(game_id), slot = std::move(running),
                child = child_.get_future().share(), then_done = then_done_.get_future().share()] {
    if (const std::optional<GameProcess>& started = child.get()) {
      then_done.wait();
      watch_game_exit(desktop, id, slot, *started);
    }
  });
}

ExitWatcher::~ExitWatcher() {
  if (!handed_) child_.set_value(std::nullopt);
}

void ExitWatcher::follow(GameProcess child, const std::function<void()>& then) {
  handed_ = true;
  child_.set_value(child);
  struct Done {
    std::promise<void>& done;
    ~Done() { done.set_value(); }
  } done{then_done_};
  if (then) then();
}

}  // namespace kvr
