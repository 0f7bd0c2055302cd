// Whether a game is installed in a folder, and which file starts it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/catalogue.hpp"

namespace kvr {

// The first of the game's Linux executables that exists in `install_dir` as a regular file (or
// as a macOS bundle holding one); none when the game has no Linux build or nothing is there.
// Candidates that are absolute or climb out of the folder are skipped, and so is a file that
// lies outside the folder once symbolic links are resolved.
std::optional<std::filesystem::path> installed_executable(const Game& game,
                                                          const std::filesystem::path& install_dir);

// `folder` joined with each '/'-separated piece of `relative` in turn.
std::filesystem::path join_relative_path(const std::filesystem::path& folder,
                                         std::string_view relative);

// The executable inside a macOS application bundle, or none.
std::optional<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

// The string value of `key` in property-list text, entities decoded; none when absent.
std::optional<std::string> plist_string_value(std::string_view text, std::string_view key);

}  // namespace kvr
