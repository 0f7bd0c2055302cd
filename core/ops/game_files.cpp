/*
 * Runs the file operation first and edits the game's settings entry only once that has returned,
 * so an error thrown by the file work leaves the entry as it was.
 */
#include "core/ops/game_files.hpp"

#include "core/install/install_folder.hpp"
#include "core/install/rollback.hpp"
#include "core/local/settings.hpp"
#include "core/state/games.hpp"

namespace kvr {

void rollback_game(App& app, const Game& game, const Product& p) {
  const auto folder = game_install_dir(app.settings, game, p);
  rollback_files(folder);
  GameSettings& entry = game_settings_entry(app.settings, game.id);
  // Read back from the folder after the rollback, so the entry names the build its index records
  // now.
  entry.installed_build = read_install_index(folder).build;
  entry.auto_update = false;
  entry.update_held = true;
  write_settings(app.settings, p);
}

void uninstall_game(App& app, const Game& game, const Product& p) {
  uninstall_files(game_install_dir(app.settings, game, p));
  GameSettings& entry = game_settings_entry(app.settings, game.id);
  entry.installed_build.reset();
  entry.installed_channel.reset();
  entry.installed_notes.reset();
  write_settings(app.settings, p);
}

}  // namespace kvr
