// Starting an installed game: its executable found and made runnable, the process started by
// argument vector with the game's own environment block (service address, channel, sign-in
// token), and the App's record of when it was last played.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/catalogue.hpp"
#include "core/base/environment.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"

namespace kvr {

// A started game's process. Whoever holds it must wait for it once, so the process is reaped;
// the launcher never stops or signals a game.
class GameProcess {
 public:
  explicit GameProcess(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // Blocks until the process ends: its exit status (0 to 255) when it exited by itself, none
  // when a signal ended it or the wait failed.
  std::optional<int> wait();

 private:
  pid_t pid_;
};

// Starts the game found in `install_dir`. Its environment is the launcher's own with
// "{envPrefix}_API", "{envPrefix}_CHANNEL" and "{envPrefix}_TOKEN" set (the token removed when
// there is none); the launcher's own environment is never changed. Throws NotInstalled, the file
// error of making the executable runnable, or the start's error under "start {path}".
GameProcess start_game(const Game& game, const std::filesystem::path& install_dir,
                       Environment environment, const std::optional<std::string>& token,
                       const std::string& channel, const Product& p = product());

// start_game for the App's settings, sign-in and channel; then records the game as last played
// (a failed settings write is logged and otherwise ignored). The caller holds the central lock.
GameProcess launch_game(App& app, const Game& game, const Product& p = product());

}  // namespace kvr
