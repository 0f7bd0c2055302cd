/*
 * Decides whether a game may be installed, launched or have its files changed, and for a claim
 * records the decision in the same step. Each check runs as a function inside three nested locks,
 * so the slots it reads cannot change before it writes its own. An empty answer means go ahead; a
 * sentence means refusal with no slot changed. ensure_not_busy only reads, so its answer may be
 * outdated once it returns, while the claims and MoveMark hold their place.
 */
#include "core/busy.hpp"

#include <fmt/format.h>

namespace kvr {

namespace {

using GameSlot = std::optional<std::string>;

constexpr const char* kWaitForInstall = "Wait for the install to finish, or stop it first.";
constexpr const char* kWaitForMove = "Wait for the move to finish.";

// Runs `fn(installing, running, moving)` with the three slots locked in their order.
template <class Fn>
std::optional<std::string> with_busy_slots(AppState& state, Fn&& fn) {
  return state.installing.with([&](GameSlot& installing) {
    return state.running_game->with([&](GameSlot& running) {
      return state.moving.with(
          [&](std::set<std::string>& moving) { return fn(installing, running, moving); });
    });
  });
}

std::optional<std::string> busy_sentence(const Game& game, const GameSlot& installing,
                                         const GameSlot& running,
                                         const std::set<std::string>& moving) {
  // An optional equals a string only when it holds that very value, so an empty slot matches no
  // game.
  if (running == game.id) return fmt::format("Close {} first.", game.name);
  if (installing == game.id) return kWaitForInstall;
  if (moving.count(game.id)) return kWaitForMove;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ensure_not_busy(AppState& state, const Game& game) {
  return with_busy_slots(
      state, [&](GameSlot& installing, GameSlot& running, std::set<std::string>& moving) {
        return busy_sentence(game, installing, running, moving);
      });
}

std::optional<std::string> claim_install(AppState& state, const Game& game) {
  return with_busy_slots(
      state,
      [&](GameSlot& installing, GameSlot& running,
          std::set<std::string>& moving) -> std::optional<std::string> {
        if (running == game.id) return fmt::format("Close {} before updating it.", game.name);
        if (installing == game.id) return "An install is already running.";
        // The same game was answered above, so a filled slot here belongs to another game: one
        // install at a time, whichever game it is for.
        if (installing)
          return "Another game is installing. Wait for it to finish, or stop it first.";
        if (moving.count(game.id)) return kWaitForMove;
        installing = game.id;
        return std::nullopt;
      });
}

std::optional<std::string> claim_launch(AppState& state, const Game& game) {
  return with_busy_slots(state,
                         [&](GameSlot& installing, GameSlot& running,
                             std::set<std::string>& moving) -> std::optional<std::string> {
                           if (running == game.id)
                             return fmt::format("{} is already running.", game.name);
                           if (running) return "Another game is running. Close it first.";
                           if (installing == game.id) return kWaitForInstall;
                           if (moving.count(game.id)) return kWaitForMove;
                           running = game.id;
                           return std::nullopt;
                         });
}

// The id is copied and set before the body runs, because the lambda inserts it and the destructor
// needs it later.
MoveMark::MoveMark(AppState& state, const Game& game) : state_(state), id_(game.id) {
  refusal_ = with_busy_slots(
      state, [&](GameSlot& installing, GameSlot& running, std::set<std::string>& moving) {
        auto sentence = busy_sentence(game, installing, running, moving);
        if (!sentence) moving.insert(id_);
        return sentence;
      });
}

MoveMark::~MoveMark() {
  // A refused mark inserted nothing. Erasing anyway could clear the mark that another MoveMark
  // holds for the same game.
  if (refusal_) return;
  state_.moving.with([&](std::set<std::string>& moving) { moving.erase(id_); });
}

}  // namespace kvr
