/*
 * Turns a signed envelope into a usable game list and keeps that envelope on disk as a cache. The
 * cache holds the envelope itself, not the opened list, so a saved list passes through
 * open_catalogue again on each load, under the same checks as a fetched one. A refresh fetches,
 * saves and then reconciles; app.catalogue is assigned only once the save has returned, so a
 * refused list leaves the held one in place.
 */
#include "core/api/catalogue_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/api/token_store.hpp"
#include "core/base/files.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

constexpr const char* kFormat = "kvr-catalogue";

// Turns check_game's throw into a bool, so one bad game is dropped instead of failing the whole
// list.
bool passes_check(const Game& game) {
  try {
    check_game(game);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Other statuses, and errors that carry no ApiError, must not match: a match costs the player the
// sign-in.
bool is_refused_sign_in(const Error& e) {
  const auto* api = e.find<ApiError>();
  return api != nullptr && api->variant == ApiError::Variant::Api && api->status == 401;
}

}  // namespace

Catalogue open_catalogue(Environment env, const Envelope& envelope, const Product& p) {
  Catalogue catalogue = with_context("the game list did not pass its security check", [&] {
    return open_envelope<Catalogue>(envelope, kFormat, p.environment(env).catalogue_public_key);
  });
  if (catalogue.v != 1 || catalogue.env != environment_name(env)) {
    throw message_error(fmt::format("the game list is for {} (v{}), not {}", catalogue.env,
                                    catalogue.v, environment_name(env)));
  }
  std::erase_if(catalogue.games, [](const Game& g) { return !passes_check(g); });
  std::stable_sort(catalogue.games.begin(), catalogue.games.end(),
                   [](const Game& a, const Game& b) {
                     if (a.sort != b.sort) return a.sort < b.sort;
                     return a.id < b.id;
                   });
  return catalogue;
}

Catalogue save_catalogue(Environment env, const Envelope& envelope, const Product& p) {
  Catalogue fresh = open_catalogue(env, envelope, p);
  // With a saved `at` of 1000, a fresh 700 is accepted and 699 refused. An unusable cache yields
  // no saved list, so nothing blocks the write.
  if (std::optional<Catalogue> saved = load_saved_catalogue(env, p)) {
    // In 128 bits: `at` values near the ends of the 64-bit range must not wrap.
    if (json::Int128(saved->at) > json::Int128(fresh.at) + kCatalogueFreshnessMargin) {
      throw message_error("the saved game list is newer");
    }
  }
  write_atomic(catalogue_path(env, p), write_envelope(envelope));
  return fresh;
}

std::optional<Catalogue> load_saved_catalogue(Environment env, const Product& p) {
  try {
    std::string bytes = read_file(catalogue_path(env, p));
    return open_catalogue(env, read_envelope(std::string_view(bytes)), p);
  } catch (const Error&) {
    return std::nullopt;  // no usable cache: the launcher starts without a list
  }
}

bool refresh_catalogue(App& app, const Product& p) {
  auto fetch = [&] { return api_request_envelope(app.api, "GET", "/launcher/catalogue"); };
  std::optional<Envelope> envelope;
  std::optional<Error> failure;
  try {
    envelope = fetch();
  } catch (const Error& e) {
    failure = e;
  }
  if (failure && is_refused_sign_in(*failure)) {
    // The service no longer takes the sign-in: end it, then ask once more signed out.
    set_token(app.api, std::nullopt, p);
    // Cleared so that `failure` afterwards describes the second attempt alone; a second 401 is not
    // retried.
    failure.reset();
    try {
      envelope = fetch();
    } catch (const Error& e) {
      failure = e;
    }
  }
  if (envelope) {
    app.catalogue = save_catalogue(app.api.environment, *envelope, p);
    reconcile_catalogue(app, p);
    return true;
  }
  if (app.catalogue) {
    append_log(fmt::format("game list refresh failed, keeping the held list: {}", failure->text()),
               p);
    return false;
  }
  // Without an envelope the last fetch threw, so `failure` is set here.
  throw *failure;
}

}  // namespace kvr
