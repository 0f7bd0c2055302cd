// Where the launcher keeps its files and installs games: the data, library and game-data
// folders with their overrides, the folder record "folders.json", and moving the data folder.
// Nothing is cached: every call reads the environment and the record file afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/catalogue.hpp"
#include "core/base/environment.hpp"
#include "core/product/product.hpp"

namespace kvr {

namespace fs = std::filesystem;

// The user's home: "HOME" when set and not empty, else the account's home; none without either.
std::optional<fs::path> home_dir();
// "XDG_DATA_HOME" when it is an absolute path, else ".local/share" in the home; none without one.
std::optional<fs::path> user_data_dir();
// Whether text read back from a stored file can name a folder: no NUL or other control
// character, which no folder the launcher stores holds and which would cut the path short.
bool is_storable_folder_text(std::string_view text);

// Component by component, so "/a/b/", "/a//b" and "/a/./b" name "/a/b".
bool same_components(const fs::path& a, const fs::path& b);

// The name of the variable (KVR_DATA_DIR) while it sets the data folder for this process; the
// folder record is then not read and the library lies inside that folder, so no folder choice
// can take effect until it is unset.
std::optional<std::string> data_dir_variable_in_force(const Product& p = product());
fs::path data_dir(const Product& p = product());
fs::path library_dir(const Product& p = product());
// Where a game keeps its own data and saves; the launcher's data folder plays no part.
fs::path game_data_dir(const Game& game, const Product& p = product());
// The library joined with folder_name_for(name), or with the id when that comes out empty.
fs::path default_install_dir(const Game& game, const Product& p = product());
// `parent` joined with folder_name_for(name), or with the id when that comes out empty.
fs::path install_dir_in(const fs::path& parent, const Game& game);

// Whether the player may choose `dir` as a game's install folder: a plain absolute UTF-8 path
// that is neither "/", the home, data or library folder, nor a folder holding any of them. An
// install folder is written into and, on uninstall or a move, emptied and removed.
// Whether `folder` is, or holds, the data folder, the library or the home folder, which no
// install folder may be and no removal may take with it.
bool holds_launcher_folder(const fs::path& folder, const Product& p = product());
bool acceptable_install_dir(std::string_view dir, const Product& p = product());

// Whether `text` names a folder as a folder picker does: absolute, without ".", ".." or empty
// pieces (so no doubled or trailing "/"), and without control characters.
bool plain_absolute_path(std::string_view text);

// A folder name made from a display name: "&" becomes " and ", only ASCII letters, digits,
// " ", "-" and "_" stay, runs of spaces shrink to one and the ends are trimmed.
std::string folder_name_for(std::string_view name);

// "folders.json" in the default data folder, whatever the data folder currently is.
fs::path folders_file_path(const Product& p = product());
// The absolute path the record file holds under `key` ("DataDir", "LibraryDir"), or none.
std::optional<fs::path> read_folders_key(std::string_view key, const Product& p = product());
// The absolute path a JSON object text holds under a top-level `key`, or none.
std::optional<fs::path> json_string_field(std::string_view text, std::string_view key);
// The record text with "LibraryDir" and "DataDir" set from the given absolute folders; other
// members are kept. A text that is no JSON object starts over from an empty object.
std::string update_folders_json(std::string_view text, const std::optional<std::string>& library,
                                const std::optional<std::string>& data);
// Records the chosen folders; fails with "choose a full path" for a folder that is not absolute.
void store_folders(const std::optional<fs::path>& library, const std::optional<fs::path>& data,
                   const Product& p = product());

// Copies the data folder's top-level files to `target`, records it as the data folder and
// removes from the old folder the files it copied that did not change meanwhile.
// `before_cleanup` runs between the record and the removal (a seam for tests).
void move_data_folder(const fs::path& target, const Product& p = product(),
                      const std::function<void()>& before_cleanup = {});

fs::path catalogue_path(Environment env, const Product& p = product());
fs::path log_path(const Product& p = product());

}  // namespace kvr
