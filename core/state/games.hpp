// Per-game lookups over the settings and a catalogue game, the launcher's version comparison,
// and the file walk that lists what a folder holds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/catalogue.hpp"
#include "core/local/settings.hpp"
#include "core/product/product.hpp"

namespace kvr {

// The game's install folder: its settings entry's `install_dir`, else the default one.
std::filesystem::path game_install_dir(const Settings& settings, const Game& game,
                                       const Product& p = product());

// The channel to use: the saved one while the game still offers it, else the first channel
// granted to the account, else the game's first channel, else "release".
std::string effective_channel(const Settings& settings, const Game& game);

// True when `a` is older than `b`, comparing their runs of decimal digits as numbers of any
// length from the left; a missing number counts as 0.
bool version_older(std::string_view a, std::string_view b);

// Appends every entry below `folder` that is not a folder, as a path relative to `root`, walking
// in listing order. Links to folders are descended into only when `follow_links` is set; an
// entry whose kind cannot be read counts as a file. Throws the system error of a listing, or
// "{} does not lie below {}"; what was appended before a failure stays.
void collect_files(const std::filesystem::path& folder, const std::filesystem::path& root,
                   std::vector<std::filesystem::path>& out, bool follow_links = true);

}  // namespace kvr
