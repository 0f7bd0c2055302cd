// A game's shortcut on the user's desktop, which starts the launcher on the game's page.
#include "app/commands/command_layer.hpp"
#include "core/desktop/desktop_entry.hpp"

namespace kvr {

void add_shortcut_commands(CommandTable& table) {
  table.add("make_shortcut", Runs::Task, [](const Args& args) -> CommandBody {
    return [id = args.text("game")](CommandHost& host) {
      const Game game = find_game(host.state, id);
      try {
        return reply_json(create_shortcut(game.name, game.id, host.product).string());
      } catch (const Error& e) {
        // The page shows why the file could not be made in the system's own words.
        if (const auto* system = e.find<SystemError>()) throw CommandError::own(system->text);
        if (e.is<Message>() && e.text() == kNoDesktopFolder) throw CommandError::own(e.text());
        throw;
      }
    };
  });
}

}  // namespace kvr
