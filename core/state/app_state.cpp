// The central lock and the start-up repair of interrupted installs.
#include "core/state/app_state.hpp"

#include <fmt/format.h>

#include "core/install/install_folder.hpp"
#include "core/local/log.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace fs = std::filesystem;

void FairMutex::lock() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

uint64_t FairMutex::in_line() {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

void recover_installs(AppState& state, const Product& p) {
  std::lock_guard lock(state.app_lock);
  if (!state.app.catalogue) return;
  std::vector<fs::path> folders;
  for (const Game& game : state.app.catalogue->games) {
    folders.push_back(game_install_dir(state.app.settings, game, p));
  }
  // One game's broken journal must not keep the others from being repaired; each is logged.
  for (const auto& [folder, error] : recover_install_folders(folders)) {
    append_log(fmt::format("recover_install {} failed: {}", folder.string(), error.text()), p);
  }
}

}  // namespace kvr
