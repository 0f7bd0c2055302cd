// The View: the one record the page draws from (environment, sign-in and offline state, the
// launcher-wide settings, the folders, every catalogue game with its install state here, and
// the installing and the running game). Built afresh for every request; nothing is cached.
// Written as JSON text, its keys in the order the page relies on.
#pragma once

#include <string>

#include "core/base/catalogue.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

// Takes the central lock itself (the caller must not hold it); never fails.
std::string build_view(AppState& state, const Product& p = product());

// One game's element of the View; the caller holds the central lock. Never creates a settings
// entry, and never fails: each measurement falls back on its own.
std::string game_view(const App& app, const Game& game, const Product& p = product());

// Refreshes the catalogue under the lock, sets `offline` unless a fresh, verified list arrived
// (an error is dropped), then answers `build_view` with the lock taken anew.
std::string refresh_state(AppState& state, const Product& p = product());

}  // namespace kvr
