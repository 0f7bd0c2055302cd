// Choosing where a game that is not installed yet will install: the folder the player picks
// becomes the parent of the game's own folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/catalogue.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"

namespace kvr {

// The game's install folder in `parent`: `parent` joined with its folder name. Fails, in this
// order, with "Choose a folder." when `parent` does not begin with "/", with "Use Move to
// relocate an installed game." while the game's executable lies in its current folder, and with
// "Choose a folder." when `parent` is no plain absolute path or the folder it leads to may not
// be an install folder (acceptable_install_dir). Changes nothing; the caller holds the central
// lock.
std::filesystem::path install_dir_for_parent(const App& app, const Game& game,
                                             std::string_view parent, const Product& p = product());

}  // namespace kvr
