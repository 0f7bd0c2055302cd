// Paths below an install folder that never go through a symbolic link: what the engine creates,
// moves, changes the mode of and deletes stays inside the folder whatever links it holds.
// Every function takes the folder (`root`, trusted as given) and a "/"-separated `rel` below it;
// empty and "." pieces are skipped.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/fd.hpp"

namespace kvr {

enum class BelowKind { None, Folder, Other };

// What is at `root` joined with `rel`, the last piece not followed (a link is Other). None when
// nothing is there, or when a piece on the way is missing, a link or no folder.
BelowKind below_kind(const std::filesystem::path& root, std::string_view rel);

// Creates the missing folders between `root` and the place of `rel` (not that place itself).
// Throws the system error, or "refused to follow the symbolic link {}" for a link on the way.
// With `clear_files`, a file in the way of a folder is deleted first.
void make_parents_below(const std::filesystem::path& root, std::string_view rel,
                        bool clear_files = false);

// Throws "refused to follow the symbolic link {}" when a piece on the way to `rel` (not `rel`
// itself) is a link. Missing pieces and files on the way are fine: nothing would go through them.
void refuse_links_on_the_way(const std::filesystem::path& root, std::string_view rel);

// What an entry of the launcher's own must be when it is there.
enum class RealKind { Folder, File };

// Throws "refused to follow the symbolic link {}" when `rel` or a piece on the way is a link, and
// the system error "{} is not a folder" (ENOTDIR) / "{} is not a file" (EISDIR or EINVAL) when it
// is of another kind. Nothing there is fine.
void require_real_below(const std::filesystem::path& root, std::string_view rel, RealKind kind);

// In the existing folder `root`: makes the parents of `rel` (as make_parents_below), deletes
// whatever non-folder is at its place (a link is removed, never followed) and creates a new empty
// file there, opened with `access` (O_WRONLY or O_RDWR). Throws the system error.
Fd create_file_below(const std::filesystem::path& root, std::string_view rel, int access = O_WRONLY,
                     mode_t mode = 0666);

// The regular file at `rel`, opened with `access` (O_RDONLY or O_RDWR), when it is reached
// without a link, the last piece included, and has no other name: a file the engine made and
// may go on writing. None otherwise (nothing there, a link on the way, another kind of entry).
std::optional<Fd> open_own_file_below(const std::filesystem::path& root, std::string_view rel,
                                      int access = O_RDONLY);

// As create_file_below, but the new entry is a hard link to the open file `fd` instead of a new
// file. False, with nothing made at the place, when the file system cannot link it there (no
// hard links, another device, too many links); throws the system error otherwise.
bool link_file_below(const std::filesystem::path& root, std::string_view rel, int fd);

// Adds 0755 to the mode of the file at `rel` when it lacks one of the execute bits. Throws
// "refused to follow the symbolic link {}" for a link at or on the way to it, and the system
// error otherwise (ENOENT when nothing is there).
void make_runnable_below(const std::filesystem::path& root, std::string_view rel);

}  // namespace kvr
