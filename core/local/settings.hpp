// The launcher's choices, kept in "launcher-settings.json" in the data folder: loaded once at
// start (a missing or damaged file gives the defaults) and written whole after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/environment.hpp"
#include "core/base/json.hpp"
#include "core/product/product.hpp"

namespace kvr {

// The main window's position and size as the desktop shell reports them.
struct WindowPlace {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct GameSettings {
  std::optional<std::string> channel;
  std::optional<std::filesystem::path> install_dir;  // none: the default install folder
  std::optional<std::string> installed_build;
  std::optional<std::string> installed_channel;
  std::optional<bool> auto_update;  // none follows the global choice
  bool update_held = false;
  bool pinned = false;
  std::optional<int64_t> last_played_at;  // Unix seconds
  std::optional<std::string> installed_notes;
};

struct Settings {
  Environment environment = Environment::Production;
  uint64_t bandwidth_limit = 0;  // bytes per second, 0 for no limit
  bool auto_update = true;
  std::optional<std::string> last_game;
  std::map<std::string, GameSettings> games;  // by game id, in byte order
  bool legacy_imported = false;
  bool legacy_uninstall_answered = false;
  bool close_quits = false;
  bool folders_chosen = false;
  std::optional<WindowPlace> window;
};

// "launcher-settings.json" in the current data folder.
std::filesystem::path settings_path(const Product& p = product());

// The settings file's record, or the defaults when it is missing, unreadable or invalid in any
// way; nothing of a partly valid file is used. An install folder holding a control character
// reads as absent. Never fails.
Settings load_settings(const Product& p = product());

// Replaces the settings file with pretty JSON of every field. Fails with "path contains invalid
// UTF-8 characters" (file untouched) or the atomic write's error.
void write_settings(const Settings& settings, const Product& p = product());

// The game's entry, inserted with every field unset first when there is none.
GameSettings& game_settings_entry(Settings& settings, std::string_view id);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::WindowPlace> {
  static constexpr std::string_view name = "WindowPlace";
  static constexpr auto fields =
      std::make_tuple(req("x", &WindowPlace::x), req("y", &WindowPlace::y),
                      req("width", &WindowPlace::width), req("height", &WindowPlace::height));
};

template <>
struct kvr::json::Record<kvr::GameSettings> {
  static constexpr std::string_view name = "GameSettings";
  static constexpr auto fields = std::make_tuple(
      def("channel", &GameSettings::channel), def("install_dir", &GameSettings::install_dir),
      def("installed_build", &GameSettings::installed_build),
      def("installed_channel", &GameSettings::installed_channel),
      def("auto_update", &GameSettings::auto_update),
      def("update_held", &GameSettings::update_held), def("pinned", &GameSettings::pinned),
      def("last_played_at", &GameSettings::last_played_at),
      def("installed_notes", &GameSettings::installed_notes));
};

template <>
struct kvr::json::Record<kvr::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::make_tuple(
      def("environment", &Settings::environment),
      def("bandwidth_limit", &Settings::bandwidth_limit),
      def("auto_update", &Settings::auto_update), def("last_game", &Settings::last_game),
      def("games", &Settings::games), def("legacy_imported", &Settings::legacy_imported),
      def("legacy_uninstall_answered", &Settings::legacy_uninstall_answered),
      def("close_quits", &Settings::close_quits), def("folders_chosen", &Settings::folders_chosen),
      def("window", &Settings::window));
};
