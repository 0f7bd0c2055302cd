// What the launcher's removal deletes besides the games: save folders, the launcher's own files
// in its data folder, and finally its desktop entry and the AppImage it runs from.
#pragma once

#include <filesystem>
#include <optional>

#include "core/base/catalogue.hpp"
#include "core/product/product.hpp"

namespace kvr {

// The AppImage the launcher runs from: "APPIMAGE" when it is valid text naming, by an absolute
// path, a regular file (not a link) that carries the AppImage mark; none otherwise.
std::optional<std::filesystem::path> running_appimage();

// Throws the system error when the AppImage cannot be deleted, as when its folder cannot be
// written: checked before anything else is deleted, so a removal that would fail there leaves
// the games where they are.
void check_appimage_removable(const std::filesystem::path& appimage);

// Removes each folder of the game's save list below its data folder with everything inside; a
// link there is removed itself, never followed. Failures are logged and otherwise ignored.
void remove_save_folders(const Game& game, const Product& p = product());

// Deletes the settings, both catalogue caches, both sign-in files, the log and "folders.json".
// Failures, a missing file included, are ignored.
void remove_launcher_files(const Product& p = product());

// Deletes the AppImage, then the launcher's desktop entry (a failure there is logged and
// otherwise ignored); throws the AppImage's removal error, and the entry then stays, so a
// launcher that stays can still be started from the desktop. A running AppImage keeps working
// once its file is gone.
void remove_own_files(const std::filesystem::path& appimage, const Product& p = product());

}  // namespace kvr
