#include "core/local/settings.hpp"

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/local/folders.hpp"

namespace kvr {

std::filesystem::path settings_path(const Product& p) {
  return data_dir(p) / "launcher-settings.json";
}

Settings load_settings(const Product& p) {
  try {
    std::string text = read_file(settings_path(p));
    if (!json::valid_utf8(text)) return Settings{};
    Settings settings = json::read<Settings>(text);
    // A folder with a control character (an embedded NUL) can name no real folder: absent.
    for (auto& [id, game] : settings.games) {
      if (game.install_dir && !is_storable_folder_text(game.install_dir->native())) {
        game.install_dir.reset();
      }
    }
    return settings;
  } catch (const Error&) {
    // Missing, unreadable or invalid: the defaults, silently, and the file stays as it is.
    return Settings{};
  }
}

void write_settings(const Settings& settings, const Product& p) {
  // Fails before the file is touched when an install folder is not UTF-8.
  std::string text = json::write_pretty(settings);
  write_atomic(settings_path(p), text);
}

GameSettings& game_settings_entry(Settings& settings, std::string_view id) {
  return settings.games.try_emplace(std::string(id)).first->second;
}

}  // namespace kvr
