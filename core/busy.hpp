// The busy marks of a game: whose install job runs, which game runs, which games are being moved.
// Every check that must not race a start takes the slots it needs in one critical section, in the
// lock order of app_state.hpp (installing, then running game, then moving), so a game is never
// started while its files are swapped or moved, nor swapped or moved while it starts.
#pragma once

#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/catalogue.hpp"

namespace kvr {

// Nothing when `game` may have its files changed now; otherwise the sentence to answer: "Close {}
// first.", "Wait for the install to finish, or stop it first." or "Wait for the move to finish.".
// Another game that runs, installs or moves does not block. Call it before the central lock.
std::optional<std::string> ensure_not_busy(AppState& state, const Game& game);

// Reserves the installing slot for `game` unless the game runs ("Close {} before updating it."),
// an install job runs ("An install is already running." for this game, else "Another game is
// installing. Wait for it to finish, or stop it first.") or the game is being moved. Nothing is
// changed when a sentence is answered. The install job empties the slot when it ends.
std::optional<std::string> claim_install(AppState& state, const Game& game);

// Reserves the running slot for `game` unless a game runs ("{} is already running.", "Another
// game is running. Close it first."), the game's install job runs or the game is being moved.
// Nothing is changed when a sentence is answered. The exit watcher (or a failed start) empties it.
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

}  // namespace kvr
