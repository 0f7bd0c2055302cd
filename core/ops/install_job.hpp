// The install job: installs, updates or checks one game for the player, records the result in
// the settings and tells the page with exactly one of "install-done" and "install-error".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/catalogue.hpp"
#include "core/base/desktop.hpp"
#include "core/base/start_thread.hpp"
#include "core/install/progress.hpp"
#include "core/product/product.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

// Emits each report as "install-progress" {game, progress}.
ProgressCallback emit_install_progress(Desktop& desktop, std::string game_id);

// Runs on the caller's thread (the start command gives it one of its own). It takes the central
// lock only to read the game's folder, channel and client at its start and to record its result;
// the caller has claimed the installing slot (claim_install), which keeps the game's folder out
// of other hands meanwhile. It touches the folder only after its first hold of the central lock,
// so a command that checked ensure_not_busy under that lock is done with the folder first. Pause,
// stop and the bandwidth limit reach it through `control`. The installing marks are cleared and the
// tray updated however it ends, before the final event is sent. Never throws.
void install_job(AppState& state, Desktop& desktop, const Game& game,
                 std::shared_ptr<InstallControl> control, bool verify,
                 const Product& p = product());

// Claims the installing slot (claim_install answers the refusals with their sentence), names the
// game for the tray, logs "start_install {} verify={}", puts a fresh control in place and runs
// the job on a thread from `start_thread`, which clears the slot when it ends. When no thread can
// be made the marks are cleared again and the starter's error is thrown.
std::optional<std::string> start_install(AppState& state, Desktop& desktop, const Game& game,
                                         bool verify, const StartThread& start_thread,
                                         const Product& p = product());

// Pauses or resumes the running job and shows it in the tray; nothing when no job runs.
void pause_install(AppState& state, Desktop& desktop, bool paused);

// Stops the latest job and, when one runs, holds back that game's automatic updates
// (`update_held`, written to the settings; a write failure is logged and dropped).
void cancel_install(AppState& state, const Product& p = product());

// The space an install needs: changed + growth + a tenth of the new total + 512 MiB, saturating.
uint64_t install_space_needed(uint64_t new_total, std::optional<uint64_t> recorded_total,
                              uint64_t changed);

}  // namespace kvr
