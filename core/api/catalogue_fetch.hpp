// The signed game list: opened and checked for the environment, kept on disk per environment so
// the launcher starts with a list when the service cannot be reached, and refreshed from the
// service into the central state.
#pragma once

#include <optional>

#include "core/base/catalogue.hpp"
#include "core/base/envelope.hpp"
#include "core/base/environment.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"

namespace kvr {

// A fetched list may be this much older than the saved one (seconds of `at`) and still replace
// it: the service's clocks need not agree to the second.
inline constexpr int64_t kCatalogueFreshnessMargin = 300;

// Verifies the envelope with the environment's key, checks version and environment, leaves out
// every game that fails check_game and orders the rest by (sort, id), stably.
Catalogue open_catalogue(Environment env, const Envelope& envelope, const Product& p = product());

// Opens the envelope and replaces the cache file with it, unless the saved list is more than
// the margin newer ("the saved game list is newer").
Catalogue save_catalogue(Environment env, const Envelope& envelope, const Product& p = product());

// The cached list, opened afresh; none when there is no usable cache file. Never fails.
std::optional<Catalogue> load_saved_catalogue(Environment env, const Product& p = product());

// Fetches the list (once more signed out after a 401, which also ends the sign-in), saves it and
// puts it in place: true. False when nothing was delivered but a list is held; otherwise the
// request's error. A delivered list that is refused is an error and changes nothing.
bool refresh_catalogue(App& app, const Product& p = product());

}  // namespace kvr
