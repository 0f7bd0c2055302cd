// The signed-in account's status for one game, asked with the central state's client. A refused
// sign-in (401) signs the launcher out of the environment in use before the error goes on, so no
// later request carries a token the service has ended.
#pragma once

#include "core/api/status.hpp"
#include "core/base/catalogue.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"

namespace kvr {

// The caller holds the central lock for the whole request. Throws the request's ApiError
// unchanged (after the sign-out for a 401).
Status game_status(App& app, const Game& game, const Product& p = product());

}  // namespace kvr
