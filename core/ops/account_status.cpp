/*
 * Forwards one status request and, when it fails, looks inside the error for a 401 answer before
 * rethrowing the same exception to the caller.
 */
#include "core/ops/account_status.hpp"

#include "core/api/token_store.hpp"
#include "core/base/error.hpp"

namespace kvr {

Status game_status(App& app, const Game& game, const Product& p) {
  try {
    return request_status(app.api, game.id);
  } catch (const Error& e) {
    const ApiError* api = e.find<ApiError>();
    if (api && api->variant == ApiError::Variant::Api && api->status == 401) {
      set_token(app.api, std::nullopt, p);  // a removal never fails
    }
    throw;
  }
}

}  // namespace kvr
