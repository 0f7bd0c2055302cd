/*
 * Turns the launcher's state into the JSON text the page receives. `build_view` writes the
 * launcher-wide members and splices in the text `game_view` returns for each catalogue game, all
 * under one hold of the central lock. `game_view` combines the stored settings with what it reads
 * from the game's folder at that moment, so those reads lengthen the hold. `refresh_state` updates
 * the catalogue and the offline mark first, then builds the same text.
 */
#include "app/commands/view.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/api/catalogue_fetch.hpp"
#include "core/base/files.hpp"
#include "core/desktop/installed_executable.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace {

namespace fs = std::filesystem;

// A path as the page shows it: bytes that are not UTF-8 become the replacement character.
std::string display_text(const fs::path& path) { return json::lossy_utf8(path.native()); }

void flag(json::Writer& w, std::string_view key, bool value) {
  w.key(key);
  w.raw(value ? "true" : "false");
}

// T is deduced from the argument, so the type of the expression passed picks the codec that writes
// it.
template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  json::Codec<T>::write(w, value);
}

// Adds up the sizes the manifest lists, without measuring the disk: files of 300 and 200 bytes
// give 500, and an index with no manifest gives 0.
uint64_t installed_bytes(const InstallIndex& index) {
  uint64_t total = 0;
  if (index.manifest) {
    for (const ManifestFile& f : index.manifest->files) total += f.size;
  }
  return total;
}

// A failed measurement gives no value, which keeps it apart from a full disk's 0.
std::optional<uint64_t> free_bytes(const fs::path& folder) {
  try {
    return free_space(folder);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string game_view(const App& app, const Game& game, const Product& p) {
  const fs::path folder = game_install_dir(app.settings, game, p);
  const InstallIndex index = read_install_index(folder);
  const GameSettings entry = game_settings_of(app.settings, game.id);
  // The first test guards the dereference in the second; a Linux section with an empty list counts
  // as not available here.
  const bool on_this_os = game.linux && !game.linux->executables.empty();

  json::Writer w;
  w.begin_object();
  member(w, "game", game);
  member(w, "channel", effective_channel(app, game));
  member(w, "installDir", display_text(folder));
  // An install records its folder, the default one included: only another folder is custom.
  flag(w, "customFolder",
       entry.install_dir && !same_components(*entry.install_dir, default_install_dir(game, p)));
  member(w, "installedBuild", index.build);
  // Decided by the executable, not by the index, so this can be false while `installedBuild` still
  // names a build.
  flag(w, "installed", installed_executable(game, folder).has_value());
  flag(w, "onThisOs", on_this_os);
  member(w, "freeBytes", free_bytes(folder));
  flag(w, "canRollBack", has_previous_build(folder));
  flag(w, "pinned", entry.pinned);
  member(w, "lastPlayedAt", entry.last_played_at);
  member(w, "installedBytes", installed_bytes(index));
  member(w, "chunkCacheBytes", chunk_store_bytes(folder));
  member(w, "autoUpdate", entry.auto_update);
  flag(w, "updateHeld", entry.update_held);
  member(w, "installedNotes", entry.installed_notes);
  w.end_object();
  return w.take();
}

std::string build_view(AppState& state, const Product& p) {
  json::Writer w;
  w.begin_object();
  {
    std::unique_lock lock(state.app_lock);
    const App& app = state.app;
    const Settings& s = app.settings;
    member(w, "environment", std::string(environment_name(s.environment)));
    member(w, "version", p.version);
    flag(w, "signedIn", app.api.token.has_value());
    flag(w, "offline", state.offline.load(std::memory_order_relaxed));
    flag(w, "mac", false);
    flag(w, "linux", true);
    member(w, "bandwidthLimit", s.bandwidth_limit);
    flag(w, "autoUpdate", s.auto_update);
    member(w, "lastGame", s.last_game);
    member(w, "dataDir", display_text(data_dir(p)));
    member(w, "libraryDir", display_text(library_dir(p)));
    w.key("games");
    w.begin_array();
    if (app.catalogue) {
      // Already a finished JSON object, so it goes in raw; `member` would encode it as a quoted
      // string.
      for (const Game& game : app.catalogue->games) w.raw(game_view(app, game, p));
    }
    w.end_array();
    // Slot order under the central lock: installing, then the running game.
    member(w, "busy", state.installing.get());
    member(w, "running", state.running_game->get());
    flag(w, "legacyLauncher", false);
    flag(w, "closeQuits", s.close_quits);
    flag(w, "needsFolders", !s.folders_chosen);
  }
  flag(w, "appImage", std::getenv("APPIMAGE") != nullptr);
  w.end_object();
  return w.take();
}

std::string refresh_state(AppState& state, const Product& p) {
  {
    std::unique_lock lock(state.app_lock);
    // Stays false if the refresh throws, so an error and a list that isn't fresh both end as
    // offline.
    bool fresh = false;
    try {
      fresh = refresh_catalogue(state.app, p);
    } catch (const Error& e) {
      append_log(fmt::format("refresh: {}", e.text()), p);
    }
    // Relaxed order is enough here: `build_view` loads the mark under the same lock, which orders
    // the two.
    state.offline.store(!fresh, std::memory_order_relaxed);
  }
  // The block above has released the lock, since `build_view` takes it itself; another command may
  // change the state in between, and the answer then shows that newer state.
  return build_view(state, p);
}

}  // namespace kvr
