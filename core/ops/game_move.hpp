// Moving a game's install folder into another parent folder: the plan made under the central
// lock, the checked copy made without it, and the switch to the new folder with the removal of
// the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/catalogue.hpp"
#include "core/install/manifest.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

struct MovePlan {
  std::filesystem::path current;
  std::filesystem::path target;
  std::optional<Manifest> manifest;  // of the installed build, when its record reads
};

// The room a move needs: the folder's size plus 64 MiB, saturating.
uint64_t move_space_needed(uint64_t folder_bytes);

// Plans moving the game's folder into `parent`; none when it is there already. Refusals:
// "Choose a folder." (no absolute parent, or one inside the current folder or holding it),
// "{} isn't installed yet.", "{} is already in use. Choose another folder." and "not enough free
// space on {} (need about {} GB)". The caller holds the central lock.
std::optional<MovePlan> prepare_move(const App& app, const Game& game, const std::string& parent,
                                     const Product& p = product());

// The checked copy of the plan, with its symbolic links kept; no lock is needed. On failure the
// copy is gone and the game's folder untouched.
void copy_for_move(const Game& game, const MovePlan& plan);

// Records the new folder and writes the settings (its failure is thrown, the copy and the old
// folder stay), then removes the old folder without following links. Returns true when part of
// it was left: the removal failed, or the old folder is "/" or holds the home, library or data
// folder, which are never removed. The caller holds the central lock.
bool set_moved_install_dir(App& app, const Game& game, const std::filesystem::path& current,
                           const std::filesystem::path& target, const Product& p = product());

// How a move ended: the busy sentence when the game runs, installs or moves (nothing done), else
// whether part of the old folder was left.
struct MoveOutcome {
  std::optional<std::string> refusal;
  bool leftover = false;
};

// The whole move: the busy mark for its length, the plan under the central lock, the copy with
// no lock held, the switch under the lock again and the log line "move_game {} -> {} leftover={}".
// A plan with nothing to do answers leftover false at once. Errors are thrown as they are.
MoveOutcome move_game(AppState& state, const Game& game, const std::string& parent,
                      const Product& p = product());

}  // namespace kvr
