// The busy marks of a game: whose install job runs, which game runs, which games are being moved,
// and whether the launcher is being removed. Every check that must not race a start takes the
// slots it needs in one critical section, in the lock order of app_state.hpp (installing, then
// running game, then moving, then removing), so a game is never started while its files are
// swapped, moved or removed, nor its files changed while it starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/catalogue.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

// The refusal of every start and every change of a game's files while the launcher is removed.
inline constexpr const char* kLauncherBeingRemoved = "The launcher is being removed.";

// Nothing when `game` may have its files changed now; otherwise the sentence to answer: "Close {}
// first.", "Wait for the install to finish, or stop it first.", "Wait for the move to finish."
// or kLauncherBeingRemoved. Another game that runs, installs or moves does not block. Call it
// under the central lock and keep that lock while the files change: an install claimed after
// the check waits for that lock before its job touches the game's folder.
std::optional<std::string> ensure_not_busy(AppState& state, const Game& game);

// Reserves the installing slot for `game` unless the launcher is being removed, the game runs
// ("Close {} before updating it."), an install job runs ("An install is already running." for
// this game, else "Another game is installing. Wait for it to finish, or stop it first.") or the
// game is being moved. Nothing is changed when a sentence is answered. The install job empties
// the slot when it ends.
std::optional<std::string> claim_install(AppState& state, const Game& game);

// Reserves the running slot for `game` unless the launcher is being removed, a game runs ("{} is
// already running.", "Another game is running. Close it first."), the game's install job runs or
// the game is being moved. Nothing is changed when a sentence is answered. The exit watcher (or
// a failed start) empties it.
std::optional<std::string> claim_launch(AppState& state, const Game& game);

// The mark of a move under way: set by the constructor when the game is not busy, cleared by the
// destructor however the move ends. When the game is busy, `refusal()` holds the sentence of
// ensure_not_busy and nothing is marked.
class MoveMark {
 public:
  MoveMark(AppState& state, const Game& game);
  ~MoveMark();
  MoveMark(const MoveMark&) = delete;
  MoveMark& operator=(const MoveMark&) = delete;

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  AppState& state_;
  std::string id_;
  std::optional<std::string> refusal_;
};

// The mark of the launcher's removal, held for the whole command: set by the constructor when
// no game runs, installs or moves and no other removal runs, and cleared by the destructor unless
// the removal went through (keep()), since the launcher then exits. Otherwise `refusal()` holds
// the sentence: that of ensure_not_busy for the first of `games` that is busy, else "Another
// game is running. Close it first.", "Wait for the install to finish, or stop it first." or
// "Wait for the move to finish." for a game the list does not name, or kLauncherBeingRemoved.
// A removal that keeps the games (`games_stay`) touches no game's files, so a game that runs or
// installs does not stand in its way; it still waits for a move, whose copy an exit would cut.
class RemovalMark {
 public:
  RemovalMark(AppState& state, const std::vector<Game>& games, bool games_stay);
  ~RemovalMark();
  RemovalMark(const RemovalMark&) = delete;
  RemovalMark& operator=(const RemovalMark&) = delete;

  const std::optional<std::string>& refusal() const { return refusal_; }
  // Leaves the mark set: nothing starts while the launcher exits.
  void keep() { kept_ = true; }

 private:
  AppState& state_;
  std::optional<std::string> refusal_;
  bool kept_ = false;
};

}  // namespace kvr
