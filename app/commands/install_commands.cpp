// The update check and the control of the one install job: start, pause and stop.
#include "app/commands/command_layer.hpp"
#include "core/ops/install_job.hpp"
#include "core/ops/update_check.hpp"

namespace kvr {

// The decoders only read the arguments; the game is looked up when the body runs, so an unknown id
// is answered with the NoSuchGame sentence from the task.
void add_install_commands(CommandTable& table) {
  table.add("check_update", Runs::Task, [](const Args& args) -> CommandBody {
    std::string id = args.text("game");
    return [id](CommandHost& host) {
      const Game game = find_game(host.state, id);
      return json::write_compact(check_update(host.state, game, host.product));
    };
  });

  table.add("start_install", Runs::Task, [](const Args& args) -> CommandBody {
    std::string id = args.text("game");
    bool verify = args.flag("verify");
    return [id, verify](CommandHost& host) {
      const Game game = find_game(host.state, id);
      // A returned text is the reason the install was refused, and the page gets it word for word.
      // The job's threads come from host.start_thread, so they are counted with the tasks and may
      // outlive this command.
      if (auto refusal = start_install(host.state, host.desktop, game, verify, host.start_thread,
                                       host.product)) {
        throw CommandError::own(*refusal);
      }
      return reply_null();
    };
  });

  table.add("pause_install", Runs::Task, [](const Args& args) -> CommandBody {
    bool paused = args.flag("paused");
    return [paused](CommandHost& host) {
      // No game is named, since there is one install job; the flag is passed on as it came.
      pause_install(host.state, host.desktop, paused);
      return reply_null();
    };
  });

  table.add("cancel_install", Runs::Task, [](CommandHost& host) {
    cancel_install(host.state, host.product);
    return reply_null();
  });
}

}  // namespace kvr
