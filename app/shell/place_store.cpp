/*
 * Saves the window's place through detached threads that share one block of state. Those threads
 * hold a shared_ptr to it, so they may outlive the PlaceStore, but the AppState and Product are
 * plain references and must outlive every thread.
 */
#include "app/shell/place_store.hpp"

#include <condition_variable>
#include <thread>

#include "core/base/error.hpp"
#include "core/local/log.hpp"

namespace kvr {

struct PlaceStore::Shared {
  Shared(AppState& s, const Product& p) : state(s), product(p) {}

  AppState& state;
  const Product& product;
  std::mutex mutex;
  std::optional<WindowPlace> latest;

  // Under the central lock: the latest place into the settings and the file. A failed write is
  // dropped (the place stays in memory for the next settings write) and logged.
  void store() {
    // The central lock is taken before `mutex`, and `mutex` is held only for the copy, so keep and
    // remember wait neither for the central lock nor for the file write.
    std::lock_guard app_lock(state.app_lock);
    std::optional<WindowPlace> place;
    {
      std::lock_guard lock(mutex);
      place = latest;
    }
    if (!place) return;
    state.app.settings.window = place;
    try {
      write_settings(state.app.settings, product);
    } catch (const Error& e) {
      append_log(fmt::format("window place not saved: {}", e.what()), product);
    }
  }
};

PlaceStore::PlaceStore(AppState& state, const Product& p)
    : shared_(std::make_shared<Shared>(state, p)) {}

void PlaceStore::keep(WindowPlace place) {
  remember(place);
  std::thread([shared = shared_] { shared->store(); }).detach();
}

void PlaceStore::remember(WindowPlace place) {
  std::lock_guard lock(shared_->mutex);
  shared_->latest = place;
}

std::optional<WindowPlace> PlaceStore::saved() {
  std::lock_guard app_lock(shared_->state.app_lock);
  return shared_->state.app.settings.window;
}

bool PlaceStore::flush(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->latest) return true;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread, because after a timeout this function returns while the write may
  // still finish later and signal.
  auto done = std::make_shared<Done>();
  std::thread([shared = shared_, done] {
    shared->store();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  // The predicate catches a write that finished before the wait began.
  return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace kvr
