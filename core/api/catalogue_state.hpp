// The part of the launcher's central state that the service client reads and changes: the
// settings, the API client and the game list in use. Whoever holds the central state's lock
// hands it to these operations.
#pragma once

#include <functional>
#include <optional>

#include "core/api/client.hpp"
#include "core/catalogue.hpp"
#include "core/settings.hpp"

namespace kvr {

struct CatalogueState {
  Settings settings;
  ApiClient api;
  std::optional<Catalogue> catalogue;  // none until a list was loaded or fetched
  // Runs after a fresh list was put in place, to bring the per-game settings in line with it.
  std::function<void(CatalogueState&)> reconcile;
};

}  // namespace kvr
