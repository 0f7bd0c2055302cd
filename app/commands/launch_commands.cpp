// Starting a game: the running slot is claimed together with the install and move checks, the
// game is started under the central lock, and a watcher thread follows it until it exits; then
// the page asks for a fresh View.
#include <optional>

#include "app/commands/command_layer.hpp"
#include "app/commands/view.hpp"
#include "core/launch/exit_watcher.hpp"
#include "core/launch/start_game.hpp"
#include "core/state/busy.hpp"

namespace kvr {

void add_launch_commands(CommandTable& table) {
  table.add("launch", Runs::Task, [](const Args& args) -> CommandBody {
    return [id = args.text("game")](CommandHost& host) {
      const Game game = find_game(host.state, id);
      // One critical section: a launch and an install (or move) of the game never both begin.
      if (auto refusal = claim_launch(host.state, game)) throw CommandError::own(*refusal);
      // The watcher's thread comes first: without one, no game is started that nobody follows.
      std::optional<ExitWatcher> watcher;
      std::optional<GameProcess> child;
      try {
        watcher.emplace(host.desktop, game.id, host.state.running_game, host.start_thread);
        std::lock_guard lock(host.state.app_lock);
        child = launch_game(host.state.app, game, host.product);
      } catch (...) {
        host.state.running_game->set(std::nullopt);
        throw;
      }
      // The watcher has the game before anything else can fail, and reports its end only after
      // the window was minimised, so even a game that ends at once brings the window back.
      watcher->follow(*child, [&] { host.desktop.minimize_main_window(); });
      return reply_null();
    };
  });

  // What the page asks for after "game-exited": the View, which no longer names the game running.
  table.add("sync_game", Runs::Task, [](const Args& args) -> CommandBody {
    return [id = args.text("game")](CommandHost& host) {
      find_game(host.state, id);
      return build_view(host.state, host.product);
    };
  });
}

}  // namespace kvr
