// The launcher's place on the Linux desktop: its desktop entry (which registers its URL scheme),
// its icon file and game shortcuts on the user's desktop, all written by the Desktop Entry rules
// so that no value can add keys or change what the entry starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/product/product.hpp"

namespace kvr {

// The launcher's own entry. Exec is the command as one quoted argument followed by "%u"; there
// is an Icon line only when `icon` holds more than white space. Throws when a value holds a
// control character or is not valid text, or the scheme is no URL scheme: no entry then.
std::string desktop_entry_text(std::string_view name, std::string_view comment,
                               std::string_view command, const std::optional<std::string>& icon,
                               std::string_view window_class, std::string_view scheme);

// A game's shortcut: Exec starts `command` with the game's deep link. Throws as above.
std::string shortcut_entry_text(std::string_view name, std::string_view command,
                                std::string_view game_id, const std::optional<std::string>& icon);

// "applications" in the user's data folder ("./.local/share" when there is none).
std::filesystem::path applications_dir();

// The launcher icon's file: "icons/hicolor/scalable/apps/{bundleIdentifier}.svg" in the user's
// data folder.
std::filesystem::path icon_file(const Product& p = product());

// Writes the product's logo to icon_file (folders created); returns its path. Throws the system
// error.
std::filesystem::path install_icon(const Product& p = product());

// The command the launcher's own entry starts: "APPIMAGE" when set and valid text (even when
// empty), else the running executable's path with invalid text replaced, else empty.
std::string launcher_command();

// The user's desktop folder: XDG_DESKTOP_DIR of "user-dirs.dirs" in the configuration folder.
std::optional<std::filesystem::path> desktop_folder();

// The value of `key` in the text of a "user-dirs.dirs" file: a double-quoted absolute path, or
// "$HOME" followed by nothing or by "/" and a path below `home` (no ".." piece). A value with a
// NUL is no value. Nothing else is expanded; the last valid line wins; none when there is no
// valid line.
std::optional<std::filesystem::path> user_dirs_value(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The refusal of create_shortcut when the user has no desktop folder.
inline constexpr const char* kNoDesktopFolder = "Couldn't find the desktop folder.";

// Writes the shortcut "{folder_name_for(name) or id}.desktop" to the desktop folder (mode 0755,
// replacing one of the same name) and returns its path. Throws kNoDesktopFolder or the file
// error.
std::filesystem::path create_shortcut(std::string_view name, std::string_view game_id,
                                      const Product& p = product());

}  // namespace kvr
