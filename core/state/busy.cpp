#include "core/state/busy.hpp"

#include <fmt/format.h>

namespace kvr {

namespace {

using GameSlot = std::optional<std::string>;

constexpr const char* kWaitForInstall = "Wait for the install to finish, or stop it first.";
constexpr const char* kWaitForMove = "Wait for the move to finish.";

// The four slots, locked in their order for one critical section.
struct BusySlots {
  GameSlot& installing;
  GameSlot& running;
  std::set<std::string>& moving;
  bool& removing;
};

template <class Fn>
std::optional<std::string> with_busy_slots(AppState& state, Fn&& fn) {
  return state.installing.with([&](GameSlot& installing) {
    return state.running_game->with([&](GameSlot& running) {
      return state.moving.with([&](std::set<std::string>& moving) {
        return state.removing.with([&](bool& removing) {
          return fn(BusySlots{installing, running, moving, removing});
        });
      });
    });
  });
}

std::optional<std::string> busy_sentence(const Game& game, const BusySlots& s) {
  if (s.removing) return kLauncherBeingRemoved;
  if (s.running == game.id) return fmt::format("Close {} first.", game.name);
  if (s.installing == game.id) return kWaitForInstall;
  if (s.moving.count(game.id)) return kWaitForMove;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ensure_not_busy(AppState& state, const Game& game) {
  return with_busy_slots(state, [&](BusySlots s) { return busy_sentence(game, s); });
}

std::optional<std::string> claim_install(AppState& state, const Game& game) {
  return with_busy_slots(state, [&](BusySlots s) -> std::optional<std::string> {
    if (s.removing) return kLauncherBeingRemoved;
    if (s.running == game.id) return fmt::format("Close {} before updating it.", game.name);
    if (s.installing == game.id) return "An install is already running.";
    if (s.installing) return "Another game is installing. Wait for it to finish, or stop it first.";
    if (s.moving.count(game.id)) return kWaitForMove;
    s.installing = game.id;
    return std::nullopt;
  });
}

std::optional<std::string> claim_launch(AppState& state, const Game& game) {
  return with_busy_slots(state, [&](BusySlots s) -> std::optional<std::string> {
    if (s.removing) return kLauncherBeingRemoved;
    if (s.running == game.id) return fmt::format("{} is already running.", game.name);
    if (s.running) return "Another game is running. Close it first.";
    if (s.installing == game.id) return kWaitForInstall;
    if (s.moving.count(game.id)) return kWaitForMove;
    s.running = game.id;
    return std::nullopt;
  });
}

MoveMark::MoveMark(AppState& state, const Game& game) : state_(state), id_(game.id) {
  refusal_ = with_busy_slots(state, [&](BusySlots s) {
    auto sentence = busy_sentence(game, s);
    if (!sentence) s.moving.insert(id_);
    return sentence;
  });
}

MoveMark::~MoveMark() {
  if (refusal_) return;
  state_.moving.with([&](std::set<std::string>& moving) { moving.erase(id_); });
}

RemovalMark::RemovalMark(AppState& state, const std::vector<Game>& games, bool games_stay)
    : state_(state) {
  refusal_ = with_busy_slots(state, [&](BusySlots s) -> std::optional<std::string> {
    if (games_stay) {
      if (s.removing) return kLauncherBeingRemoved;
      if (!s.moving.empty()) return kWaitForMove;
      s.removing = true;
      return std::nullopt;
    }
    for (const Game& game : games) {
      if (auto sentence = busy_sentence(game, s)) return sentence;
    }
    if (s.removing) return kLauncherBeingRemoved;
    // A game the catalogue no longer lists.
    if (s.running) return "Another game is running. Close it first.";
    if (s.installing) return kWaitForInstall;
    if (!s.moving.empty()) return kWaitForMove;
    s.removing = true;
    return std::nullopt;
  });
}

RemovalMark::~RemovalMark() {
  if (!refusal_ && !kept_) state_.removing.set(false);
}

}  // namespace kvr
