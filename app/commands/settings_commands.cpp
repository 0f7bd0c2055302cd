// The player's stored choices: the launcher-wide ones and one game's entry. Both change the
// settings in memory under the central lock and write them; a refusal after a change leaves
// that change in memory, and the next settings write saves it.
#include <fmt/format.h>

#include <mutex>

#include "app/commands/command_layer.hpp"
#include "app/commands/view.hpp"
#include "core/desktop/installed_executable.hpp"
#include "core/local/folders.hpp"
#include "core/local/settings.hpp"
#include "core/ops/install_parent.hpp"
#include "core/state/busy.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace {

struct GameChoices {
  std::string game;
  std::optional<std::string> channel;
  std::optional<std::string> install_dir;
  std::optional<std::string> install_parent;
  std::optional<bool> last;
  std::optional<bool> pinned;
  std::optional<bool> auto_update;
  std::optional<bool> follow_auto_update;
  std::optional<bool> update_held;
};

bool offers_channel(const Game& game, const std::string& channel) {
  for (const ChannelInfo& c : game.channels) {
    if (c.id == channel) return true;
  }
  return false;
}

// Sets the game's install folder (none: back to the default one). An install, a move or a
// running game keeps the folder it uses; a choice that leaves the game where it is goes through.
void change_install_dir(AppState& state, const Game& game, const std::optional<fs::path>& dir,
                        const Product& p) {
  Settings& settings = state.app.settings;
  const fs::path next = dir ? *dir : default_install_dir(game, p);
  // Checked under the central lock, so no install or move can start between the check and the
  // change and leave its files in a folder the settings no longer name.
  if (!same_components(game_install_dir(settings, game, p), next)) {
    if (auto busy = ensure_not_busy(state, game)) throw CommandError::own(*busy);
  }
  if (dir) {
    game_settings_entry(settings, game.id).install_dir = *dir;
  } else if (auto entry = settings.games.find(game.id); entry != settings.games.end()) {
    entry->second.install_dir.reset();
  }
}

// The folder a game will install into, made in the parent the player picked.
void set_install_parent(AppState& state, const Game& game, const std::string& parent,
                        const Product& p) {
  change_install_dir(state, game, install_dir_for_parent(state.app, game, parent, p), p);
}

// An install folder typed or picked by the player; the empty text goes back to the default. An
// installed game is sent to Move whatever the folder, before the folder itself is looked at.
void choose_install_dir(AppState& state, const Game& game, const std::string& dir,
                        const Product& p) {
  if (installed_executable(game, game_install_dir(state.app.settings, game, p))) {
    throw CommandError::own(fmt::format("Move {} instead of choosing a new folder.", game.name));
  }
  if (!dir.empty() && !acceptable_install_dir(dir, p)) throw CommandError::own("Choose a folder.");
  change_install_dir(state, game, dir.empty() ? std::nullopt : std::optional(fs::path(dir)), p);
}

// The changes in their fixed order; the first refusal ends them.
void apply_game_choices(AppState& state, const Game& game, const GameChoices& c, const Product& p) {
  App& app = state.app;
  if (c.channel) {
    if (!offers_channel(game, *c.channel)) {
      throw CommandError::own("That channel isn't offered for this game.");
    }
    game_settings_entry(app.settings, game.id).channel = *c.channel;
  }
  if (c.install_parent) {
    set_install_parent(state, game, *c.install_parent, p);
  } else if (c.install_dir) {
    choose_install_dir(state, game, *c.install_dir, p);
  }
  if (c.last == true) app.settings.last_game = game.id;
  if (c.pinned) game_settings_entry(app.settings, game.id).pinned = *c.pinned;
  if (c.follow_auto_update == true) {
    GameSettings& entry = game_settings_entry(app.settings, game.id);
    entry.auto_update.reset();
    entry.update_held = false;
  } else if (c.auto_update) {
    game_settings_entry(app.settings, game.id).auto_update = *c.auto_update;
  }
  if (c.update_held) game_settings_entry(app.settings, game.id).update_held = *c.update_held;
  write_settings(app.settings, p);
}

}  // namespace

void add_settings_commands(CommandTable& table) {
  table.add("save_settings", Runs::Task, [](const Args& args) -> CommandBody {
    std::optional<uint64_t> limit = args.optional_count("bandwidthLimit");
    std::optional<bool> auto_update = args.optional_flag("autoUpdate");
    std::optional<bool> close_quits = args.optional_flag("closeQuits");
    return [=](CommandHost& host) {
      AppState& state = host.state;
      {
        std::lock_guard lock(state.app_lock);
        Settings& settings = state.app.settings;
        if (limit) {
          settings.bandwidth_limit = *limit;
          // The running job reads its control at every bandwidth wait.
          state.install_control.get()->set_bandwidth_limit(*limit);
        }
        if (auto_update) settings.auto_update = *auto_update;
        if (close_quits) {
          settings.close_quits = *close_quits;
          state.close_quits = *close_quits;
        }
        write_settings(settings, host.product);
      }
      return build_view(state, host.product);
    };
  });

  table.add("save_game_settings", Runs::Task, [](const Args& args) -> CommandBody {
    GameChoices c;
    c.game = args.text("game");
    c.channel = args.optional_text("channel");
    c.install_dir = args.optional_text("installDir");
    c.install_parent = args.optional_text("installParent");
    c.last = args.optional_flag("last");
    c.pinned = args.optional_flag("pinned");
    c.auto_update = args.optional_flag("autoUpdate");
    c.follow_auto_update = args.optional_flag("followAutoUpdate");
    c.update_held = args.optional_flag("updateHeld");
    return [c](CommandHost& host) {
      Game game = find_game(host.state, c.game);
      {
        std::lock_guard lock(host.state.app_lock);
        apply_game_choices(host.state, game, c, host.product);
      }
      return build_view(host.state, host.product);
    };
  });
}

}  // namespace kvr
