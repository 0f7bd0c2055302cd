// Removing the launcher: once nothing can refuse any more, the chosen games, saves and launcher
// files, then the AppImage it runs from and its desktop entry, and the launcher exits.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_layer.hpp"
#include "core/desktop/installed_executable.hpp"
#include "core/launch/removal.hpp"
#include "core/local/log.hpp"
#include "core/ops/game_files.hpp"
#include "core/state/busy.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace {

void remove_games(CommandHost& host, const std::vector<Game>& games, bool delete_saves) {
  AppState& state = host.state;
  for (const Game& game : games) {
    host.step("remove_launcher");
    bool installed;
    {
      std::lock_guard lock(state.app_lock);
      installed =
          installed_executable(game, game_install_dir(state.app.settings, game, host.product))
              .has_value();
    }
    if (installed) {
      std::lock_guard lock(state.app_lock);
      uninstall_game(state.app, game, host.product);
    }
    if (delete_saves) remove_save_folders(game, host.product);
  }
  if (delete_saves) remove_launcher_files(host.product);
}

// A failure to delete the AppImage is answered with the system's own text: it concerns a file
// outside the launcher's folders, which none of the launcher's sentences names.
template <class Fn>
void answering_system_text(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    throw CommandError::own(e.text());
  }
}

}  // namespace

void add_removal_commands(CommandTable& table) {
  table.add("remove_launcher", Runs::Task, [](const Args& args) -> CommandBody {
    return [keep_games = args.flag("keepGames"),
            delete_saves = args.flag("deleteSaves")](CommandHost& host) {
      std::vector<Game> games;
      {
        std::lock_guard lock(host.state.app_lock);
        if (host.state.app.catalogue) games = host.state.app.catalogue->games;
      }
      // Removal deletes games, saves and the launcher itself: nothing may start until it ends,
      // and no game whose files go may run, install or move when it begins.
      RemovalMark mark(host.state, games, keep_games);
      if (mark.refusal()) throw CommandError::own(*mark.refusal());
      // Every refusal comes before the first file goes: a launcher that cannot remove itself
      // keeps the player's games too.
      std::optional<std::filesystem::path> image = running_appimage();
      if (!image) {
        throw CommandError::own(
            "Start the AppImage to remove it. An extracted copy has to be deleted by hand.");
      }
      answering_system_text([&] { check_appimage_removable(*image); });
      if (!keep_games) remove_games(host, games, delete_saves);
      answering_system_text([&] { remove_own_files(*image, host.product); });
      mark.keep();
      if (!host.desktop.request_exit(0)) {
        append_log("failed to exit: the window event loop did not take the request", host.product);
        std::exit(0);
      }
      return reply_null();
    };
  });
}

}  // namespace kvr
