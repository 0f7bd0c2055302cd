// Paths below an install folder that never go through a symbolic link: what the swap, rollback
// and uninstall move and delete stays inside the folder whatever links it holds.
#pragma once

#include <filesystem>
#include <string_view>

namespace kvr {

enum class BelowKind { None, Folder, Other };

// What is at `root` joined with the "/"-separated `rel`, the last piece not followed (a link is
// Other). None when nothing is there, or when a piece on the way is missing, a link or no folder.
BelowKind below_kind(const std::filesystem::path& root, std::string_view rel);

// Creates the missing folders between `root` and the place of `rel` (not that place itself).
// Throws the system error, or "refused to follow the symbolic link {}" for a link on the way.
void make_parents_below(const std::filesystem::path& root, std::string_view rel);

}  // namespace kvr
