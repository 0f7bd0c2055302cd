// Choosing where a game that is not installed yet will install: the folder the player picks
// becomes the parent of the game's own folder.
#pragma once

#include <string_view>

#include "core/base/catalogue.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"

namespace kvr {

// Sets the game's install folder to `parent` joined with its folder name and writes the
// settings. Fails, in this order, with "Choose a folder." when `parent` does not begin with "/",
// with "Use Move to relocate an installed game." while the game's executable lies in its current
// folder, and with "Choose a folder." when `parent` is no plain absolute path or the folder it
// leads to may not be an install folder (acceptable_install_dir); nothing changes then. The
// caller holds the central lock.
void set_install_parent(App& app, const Game& game, std::string_view parent,
                        const Product& p = product());

}  // namespace kvr
