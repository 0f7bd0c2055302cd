// Maintenance of an installed game's files outside an install job: going back to the earlier
// build, and removing the game. The caller has checked the game is not busy (ensure_not_busy)
// and holds the central lock.
#pragma once

#include "core/base/catalogue.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"

namespace kvr {

// Puts the earlier build back (rollback_files), then records the build now in the folder and
// holds the game's automatic updates until the next install; writes the settings.
void rollback_game(App& app, const Game& game, const Product& p = product());

// Removes the recorded files (uninstall_files) and forgets the installed build, channel and
// notes; the folder, channel and update choices stay for a new install. Writes the settings.
void uninstall_game(App& app, const Game& game, const Product& p = product());

}  // namespace kvr
