// What the service says about the signed-in account: its status for one game.
#include <mutex>

#include "app/commands/command_layer.hpp"
#include "core/ops/account_status.hpp"

namespace kvr {

void add_account_commands(CommandTable& table) {
  // The lock is held for the whole request, so no command sees the state between a refused
  // sign-in and its sign-out.
  table.add("server_status", Runs::Task, [](const Args& args) -> CommandBody {
    std::string id = args.text("game");
    return [id](CommandHost& host) {
      Game game = find_game(host.state, id);
      std::lock_guard lock(host.state.app_lock);
      return reply_json(json::to_value(game_status(host.state.app, game, host.product)));
    };
  });
}

}  // namespace kvr
