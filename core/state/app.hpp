// The launcher's core state: the settings, the service handle with the sign-in token and the
// last verified catalogue; how it is loaded at start, how a new catalogue is reconciled with the
// settings, and the per-game look-ups. Callers hold the central state's lock (see app_state.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/client.hpp"
#include "core/base/catalogue.hpp"
#include "core/base/environment.hpp"
#include "core/local/settings.hpp"
#include "core/product/product.hpp"

namespace kvr {

struct App {
  ApiClient api;  // signed in exactly when api.token is present
  Settings settings;
  std::optional<Catalogue> catalogue;  // the last verified list; none until one was loaded
};

// Settings, token and cached catalogue of the environment in use (the override when given);
// never fails. On a first start this writes the settings file with the take-over flag set.
App load_app(std::optional<Environment> override_env, const Product& p = product(),
             const ApiClientOptions& options = {});

// The one-time take-over of games the older launcher installed; see the source for the steps.
// Reports no failure.
void reconcile_catalogue(App& app, const Product& p = product());

// A copy of the game's entry, or the defaults when it has none; never creates one.
GameSettings game_settings_of(const Settings& settings, std::string_view id);

// The first of the game's channels the account may use, else its first, else "release".
std::string default_channel(const Game& game);

// The saved channel while the game still offers it, else the default channel.
std::string effective_channel(const App& app, const Game& game);

}  // namespace kvr
