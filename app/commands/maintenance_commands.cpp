// Work on an installed game's files outside an install job: going back to the earlier build,
// uninstalling, moving its folder and emptying its store of downloaded parts. Each refuses first
// while the game runs, installs or moves, or while the launcher is being removed.
#include "app/commands/command_layer.hpp"
#include "app/commands/view.hpp"
#include "core/install/chunk_store.hpp"
#include "core/ops/game_files.hpp"
#include "core/ops/game_move.hpp"
#include "core/state/busy.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace {

// Runs `work` on the game under the central lock, after the busy check made under that lock in
// the critical section of the claims: an install claimed before it is refused, and a job claimed
// after it waits for the lock before it touches the game's folder.
template <class Work>
decltype(auto) with_idle_game(CommandHost& host, const std::string& id, std::string_view command,
                              Work&& work) {
  const Game game = find_game(host.state, id);
  std::lock_guard lock(host.state.app_lock);
  if (auto busy = ensure_not_busy(host.state, game)) throw CommandError::own(*busy);
  host.step(command);
  return work(game);
}

}  // namespace

void add_maintenance_commands(CommandTable& table) {
  // Both change the game's files under the central lock and answer the fresh View.
  for (const auto& entry :
       {std::pair{"rollback", &rollback_game}, std::pair{"uninstall", &uninstall_game}}) {
    auto* work = entry.second;  // a plain variable: lambdas cannot capture a structured binding
    const std::string_view command = entry.first;
    table.add(entry.first, Runs::Task, [work, command](const Args& args) -> CommandBody {
      std::string id = args.text("game");
      return [id, work, command](CommandHost& host) {
        with_idle_game(host, id, command,
                       [&](const Game& game) { work(host.state.app, game, host.product); });
        return build_view(host.state, host.product);
      };
    });
  }

  table.add("move_game", Runs::Task, [](const Args& args) -> CommandBody {
    std::string id = args.text("game");
    std::string parent = args.text("parent");
    return [id, parent](CommandHost& host) {
      const Game game = find_game(host.state, id);
      const MoveOutcome outcome = move_game(host.state, game, parent, host.product);
      if (outcome.refusal) throw CommandError::own(*outcome.refusal);
      json::Value answer = json::Value::object();
      answer["leftover"] = outcome.leftover;
      return reply_json(answer);
    };
  });

  table.add("clear_chunks", Runs::Task, [](const Args& args) -> CommandBody {
    std::string id = args.text("game");
    return [id](CommandHost& host) {
      return with_idle_game(host, id, "clear_chunks", [&](const Game& game) {
        return reply_json(
            clear_chunk_store(game_install_dir(host.state.app.settings, game, host.product)));
      });
    };
  });
}

}  // namespace kvr
