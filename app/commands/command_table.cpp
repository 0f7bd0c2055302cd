/*
 * Stores commands in one shape, whichever form they were added in: a body is wrapped as a decoder
 * and a decoder as a preparer, so dispatch has a single thing to call. Also holds find_game, the
 * lookup that command bodies share.
 */
#include "app/commands/command_table.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kvr {

void CommandTable::add(std::string name, Runs runs, CommandPreparer prepare) {
  // Kept for the message below, since name may already be moved from when emplace reports a
  // duplicate.
  const std::string copy = name;
  if (!entries_.emplace(std::move(name), Entry{runs, std::move(prepare)}).second) {
    throw std::logic_error(fmt::format("command {} added twice", copy));
  }
}

void CommandTable::add(std::string name, Runs runs, CommandDecoder decode) {
  add(std::move(name), runs,
      CommandPreparer(
          [decode = std::move(decode)](const Args& a, CommandHost&) { return decode(a); }));
}

void CommandTable::add(std::string name, Runs runs, CommandBody body) {
  add(std::move(name), runs,
      CommandDecoder([body = std::move(body)](const Args&) { return body; }));
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

Game find_game(AppState& state, std::string_view id) {
  std::lock_guard lock(state.app_lock);
  if (state.app.catalogue) {
    for (const Game& game : state.app.catalogue->games) {
      if (game.id == id) return game.clone();
    }
  }
  throw Error(NoSuchGame{});
}

}  // namespace kvr
