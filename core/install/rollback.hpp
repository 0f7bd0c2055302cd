// Taking an install folder back out of the installed state: rollback puts back what the latest
// swap displaced, uninstall deletes the recorded game files and the launcher's folder. Neither
// moves or deletes anything through a symbolic link below the install folder.
#pragma once

#include <filesystem>
#include <functional>

namespace kvr {

// Moves every file kept in "previous" back to its place (links inside are moved as links, never
// followed), removes "previous", and puts back the record of that build when the swap kept one;
// without one the record is deleted. Files the newer build added stay. Before anything moves,
// every place is checked: only files the current build's record lists may be deleted on the way,
// anything else refuses the rollback with "{} is already in use by files that aren't part of the
// game. ..." and nothing changes. The current record is set aside before the first move, so a
// rollback that stops part-way leaves no record (the next check offers a repair) and a second
// call moves the rest back. Fails with "there is no earlier build to go back to" when nothing
// was kept, or the system error of a step. `after_move` (a seam for tests) runs after each file
// moved back.
void rollback_files(const std::filesystem::path& install_dir,
                    const std::function<void()>& after_move = {});

// Deletes the files the record's manifest lists, the ".launcher" folder and every folder left
// empty; anything else stays. Never fails.
void uninstall_files(const std::filesystem::path& install_dir);

// Removes, deepest first, every folder below and including `folder` that is empty; links are
// never descended into. Never fails.
void remove_empty_folders(const std::filesystem::path& folder);

}  // namespace kvr
