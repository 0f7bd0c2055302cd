// Keeps the main window's place in the settings. A place is stored by a task of its own, so the
// window loop never waits for the central lock; each task writes the latest place kept, so tasks
// that finish out of order never put an older place back. After the loop ends, `flush` writes
// the last place under the central lock, waiting a bounded time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/local/settings.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

class PlaceStore {
 public:
  explicit PlaceStore(AppState& state, const Product& p = product());

  // Keeps `place` as the latest and starts a task that writes it; returns at once.
  void keep(WindowPlace place);
  // Keeps `place` as the latest without writing it; `flush` writes it.
  void remember(WindowPlace place);
  // The settings' saved place, read under the central lock.
  std::optional<WindowPlace> saved();
  // Writes the latest kept place, if any; false when the central lock was not had in `limit`.
  bool flush(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kvr
