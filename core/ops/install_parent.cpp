/*
 * Turns a picked parent folder into the game's own install folder, throwing at the first check
 * that fails and leaving the settings for the caller to change.
 */
#include "core/ops/install_parent.hpp"

#include "core/base/error.hpp"
#include "core/desktop/installed_executable.hpp"
#include "core/local/folders.hpp"
#include "core/state/games.hpp"

namespace kvr {

std::filesystem::path install_dir_for_parent(const App& app, const Game& game,
                                             std::string_view parent, const Product& p) {
  if (!parent.starts_with('/')) throw message_error("Choose a folder.");
  // An installed game is sent to Move before the folder's finer checks are made.
  if (installed_executable(game, game_install_dir(app.settings, game, p))) {
    throw message_error("Use Move to relocate an installed game.");
  }
  if (!plain_absolute_path(parent)) throw message_error("Choose a folder.");
  // The joined folder is judged too, since a well-formed parent can still lead to one that may not
  // be an install folder.
  const fs::path dir = install_dir_in(fs::path(parent), game);
  if (!acceptable_install_dir(dir.native(), p)) throw message_error("Choose a folder.");
  return dir;
}

}  // namespace kvr
