/*
 * Relocates a game in three steps: a plan that checks the target and the free room, a checked
 * copy, and a switch of the settings followed by the old folder's removal. The settings are
 * written between copy and removal, so a failure up to that write leaves the old folder in place.
 * move_game strings the steps together and takes the central lock twice, around the plan and
 * around the switch.
 */
#include "core/ops/game_move.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/saturating.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/copy_checked.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"
#include "core/local/settings.hpp"
#include "core/state/busy.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMoveMargin = 67'108'864;  // 64 MiB

// lstat does not follow links, so a dangling symbolic link counts as existing and blocks a target
// of that name.
bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Folders a removal must never take with it, whatever a settings file says the game's folder is.
bool holds_protected_folder(const fs::path& folder, const Product& p) {
  return folder.lexically_normal() == fs::path("/") || holds_launcher_folder(folder, p);
}

}  // namespace

// A folder of 1'000'000'000 bytes needs 1'067'108'864.
uint64_t move_space_needed(uint64_t folder_bytes) {
  return saturating_add(folder_bytes, kMoveMargin);
}

std::optional<MovePlan> prepare_move(const App& app, const Game& game, const std::string& parent,
                                     const Product& p) {
  if (parent.empty() || parent.front() != '/') throw message_error("Choose a folder.");
  const fs::path current = game_install_dir(app.settings, game, p);
  if (!exists_here(current)) throw message_error(fmt::format("{} isn't installed yet.", game.name));
  const std::string name = folder_name_for(game.name);
  // A game name that yields no folder name falls back to the game's id.
  const fs::path target = fs::path(parent) / (name.empty() ? game.id : name);
  // Compared in normal form, so "/games/./x" and "/games/x" count as the same place.
  if (target.lexically_normal() == current.lexically_normal()) return std::nullopt;
  // A copy into its own tree would be copied into itself, and the old folder's removal would
  // then take the new copy with it.
  if (lies_within(target, current) || lies_within(current, target)) {
    throw message_error("Choose a folder.");
  }
  if (exists_here(target)) {
    throw message_error(
        fmt::format("{} is already in use. Choose another folder.", target.string()));
  }
  const uint64_t need = move_space_needed(folder_size(current));
  std::optional<uint64_t> free;
  try {
    free = free_space(parent);
  } catch (const Error& e) {
    append_log(fmt::format("free_space {} failed: {}", parent, e.text()), p);
  }
  // Without a figure for the free space the check is skipped and the move goes on.
  if (free && *free < need) {
    // Whole GB rounded down, plus one: a need of 2'500'000'000 bytes reads as 3 GB.
    throw message_error(fmt::format("not enough free space on {} (need about {} GB)", parent,
                                    need / 1'000'000'000 + 1));
  }
  return MovePlan{current, target, read_install_index(current).manifest};
}

void copy_for_move(const Game& game, const MovePlan& plan) {
  copy_install_checked(game.name, plan.current, plan.target,
                       plan.manifest ? &*plan.manifest : nullptr, CopyLinks::Keep);
}

bool set_moved_install_dir(App& app, const Game& game, const fs::path& current,
                           const fs::path& target, const Product& p) {
  game_settings_entry(app.settings, game.id).install_dir = target;
  write_settings(app.settings, p);
  if (holds_protected_folder(current, p)) {
    append_log(fmt::format("move_game {}: {} was not removed: it holds the launcher's or the "
                           "user's own folders",
                           game.id, current.string()),
               p);
    return true;
  }
  std::error_code ec;
  fs::remove_all(current, ec);  // a link inside is removed, never followed
  if (ec) {
    append_log(fmt::format("move_game {}: removing {} failed: {}", game.id, current.string(),
                           ec.message()),
               p);
  }
  // An error can come after part of the tree is gone. The move still counts as done, since the
  // settings already name the new folder.
  return bool(ec);
}

MoveOutcome move_game(AppState& state, const Game& game, const std::string& parent,
                      const Product& p) {
  // Declared first, so the mark lives until the function returns, through both holds of the lock
  // and the copy between them.
  MoveMark mark(state, game);
  if (mark.refusal()) return {mark.refusal(), false};
  const std::optional<MovePlan> plan = [&] {
    std::lock_guard lock(state.app_lock);
    return prepare_move(state.app, game, parent, p);
  }();
  if (!plan) return {};
  copy_for_move(game, *plan);
  // Paths come from the plan, so the folder removed is the one that was copied, even if the
  // settings changed during the copy.
  const bool leftover = [&] {
    std::lock_guard lock(state.app_lock);
    return set_moved_install_dir(state.app, game, plan->current, plan->target, p);
  }();
  append_log(fmt::format("move_game {} -> {} leftover={}", game.id, plan->target.string(),
                         leftover ? "true" : "false"),
             p);
  return {std::nullopt, leftover};
}

}  // namespace kvr
