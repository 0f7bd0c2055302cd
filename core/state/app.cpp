// Loading the central state, the take-over of older installs and the per-game look-ups.
#include "core/state/app.hpp"

#include <fmt/format.h>

#include "core/api/catalogue_fetch.hpp"
#include "core/api/token_store.hpp"
#include "core/base/files.hpp"
#include "core/desktop/installed_executable.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace fs = std::filesystem;

namespace {

// The older launcher's settings file name: one plain file name inside the game's data folder,
// by the rule manifest paths follow.
bool safe_file_name(std::string_view name) {
  const std::optional<std::string> reduced = reduced_path(name);
  return reduced && reduced->find('/') == std::string::npos;
}

// An older launcher recorded absolute folders; below "/" the folder must pass the same rule (no
// "..", no control characters), or it is not trusted as a place to look for an install.
bool safe_install_dir(std::string_view dir) {
  return dir.size() > 1 && dir.front() == '/' && path_is_safe(dir.substr(1));
}

std::optional<std::string> string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The older settings as an object, or none when the file is missing or not a JSON object.
std::optional<json::Value> read_older_settings(const fs::path& file) {
  try {
    json::Value value = json::parse(read_file(file));
    if (value.is_object()) return value;
  } catch (const Error&) {
    // A missing or damaged file means there are no older settings.
  }
  return std::nullopt;
}

bool holds_install(const Game& game, const fs::path& folder) {
  return read_install_index(folder).build.has_value() ||
         installed_executable(game, folder).has_value();
}

}  // namespace

App load_app(std::optional<Environment> override_env, const Product& p,
             const ApiClientOptions& options) {
  Settings settings = load_settings(p);
  if (override_env) settings.environment = *override_env;
  std::optional<std::string> token;
  try {
    token = read_token(settings.environment, p);
  } catch (const Error& e) {
    append_log(fmt::format("read_token failed: {}", e.text()), p);
  }
  if (!settings.legacy_imported) {
    settings.legacy_imported = true;
    try {
      write_settings(settings, p);
    } catch (const Error& e) {
      append_log(fmt::format("write_settings failed: {}", e.text()), p);
    }
  }
  App app{new_api_client(settings.environment, std::move(token), p, options), std::move(settings),
          std::nullopt};
  app.catalogue = load_saved_catalogue(app.settings.environment, p);
  reconcile_catalogue(app, p);
  return app;
}

void reconcile_catalogue(App& app, const Product& p) {
  if (!app.catalogue || app.catalogue->games.empty()) return;
  const std::vector<Game> games = app.catalogue->games;
  bool taken_over = false;
  for (const Game& game : games) {
    if (!game.legacy || game.legacy->is_null()) continue;
    if (app.settings.games.count(game.id) != 0) continue;

    std::string file_name = "launcher-settings.json";
    if (game.legacy->is_object()) {
      if (auto named = string_member(*game.legacy, "settingsFile"); named) {
        if (!safe_file_name(*named)) continue;
        file_name = *named;
      }
    }
    const fs::path data = game_data_dir(game, p);
    const std::optional<json::Value> older = read_older_settings(data / file_name);

    fs::path candidate = data / game.folders.default_game;
    if (older) {
      if (auto dir = string_member(*older, "install_dir"); dir && safe_install_dir(*dir)) {
        candidate = *dir;
      }
    }
    if (!holds_install(game, candidate)) continue;

    GameSettings& entry = game_settings_entry(app.settings, game.id);
    entry.install_dir = candidate;
    entry.channel = older ? string_member(*older, "channel") : std::nullopt;
    entry.installed_build = older ? string_member(*older, "installed_build") : std::nullopt;
    entry.installed_channel = older ? string_member(*older, "installed_channel") : std::nullopt;
    if (!app.settings.last_game) app.settings.last_game = game.id;
    taken_over = true;
  }
  if (taken_over) {
    try {
      write_settings(app.settings, p);
    } catch (const Error& e) {
      append_log(fmt::format("write_settings failed: {}", e.text()), p);
    }
  }
}

GameSettings game_settings_of(const Settings& settings, std::string_view id) {
  auto it = settings.games.find(std::string(id));
  return it == settings.games.end() ? GameSettings{} : it->second;
}

// Without an entry, the settings' channel choice is the game's default.
std::string default_channel(const Game& game) { return effective_channel(Settings{}, game); }

std::string effective_channel(const App& app, const Game& game) {
  return effective_channel(app.settings, game);
}

}  // namespace kvr
