// The install job's checks before any byte is written, the run, and how its end is reported.
#include "core/ops/install_job.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/api/channel.hpp"
#include "core/api/download_source.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/saturating.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/install_build.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/log.hpp"
#include "core/state/busy.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace fs = std::filesystem;

namespace {

// Adds up the file sizes, sticking at the largest value instead of wrapping, so an oversized
// manifest asks for too much room rather than too little.
uint64_t manifest_total(const Manifest& manifest) {
  uint64_t total = 0;
  for (const auto& file : manifest.files) total = saturating_add(total, file.size);
  return total;
}

// What the run takes from the central state at its start, so that it can work without the lock.
struct JobStart {
  fs::path folder;
  std::string channel_id;
  ApiClient api;
};

// Refusals come before the first request that could need them. The central lock is held only
// to read what the run needs and to record its result: the busy marks keep every command that
// could touch this game's folder out meanwhile, while the View, the settings (and with them the
// bandwidth limit) and the other games stay reachable.
InstallReport run_install(AppState& state, const Game& game, InstallControl& control, bool verify,
                          const ProgressCallback& progress, const Product& p) {
  // This refusal and the next need only the catalogue entry, so they come before the lock is
  // taken.
  if (!game.you.install) {
    throw message_error(
        fmt::format("{} can't be installed or updated on this account right now.", game.name));
  }
  if (!game.linux || game.linux->executables.empty()) {
    throw message_error(fmt::format("{} isn't available on {} yet.", game.name, "Linux"));
  }
  const JobStart start = [&] {
    std::lock_guard lock(state.app_lock);
    // Set under the lock, so a limit saved meanwhile is not overwritten by an older one.
    control.set_bandwidth_limit(state.app.settings.bandwidth_limit);
    return JobStart{game_install_dir(state.app.settings, game, p),
                    effective_channel(state.app, game), state.app.api};
  }();
  const fs::path& folder = start.folder;

  // The channel's answer drives the rest of the run: it names the manifest, the token and the hash
  // for the fetch, and the build the manifest must carry.
  const Channel channel = request_channel(start.api, game.id, start.channel_id);
  const Manifest manifest =
      fetch_manifest(start.api, game, channel.manifest, channel.dl_token, channel.manifest_sha256);
  // A mismatch stops the run before the folder's index is read, so the build that gets recorded is
  // the one the channel offers.
  if (manifest.build != channel.build) {
    throw message_error(fmt::format("the manifest is for {} but the channel offers {}",
                                    manifest.build, channel.build));
  }
  if (channel.min_launcher && version_older(p.version, *channel.min_launcher)) {
    throw message_error(
        fmt::format("This build needs {} {} or newer. Update the launcher, then try again.",
                    p.launcher_name, *channel.min_launcher));
  }

  const InstallIndex record = read_install_index(folder);
  // The recorded total is passed only when the folder's index holds a manifest; without one the
  // whole new build counts as growth.
  const uint64_t need = install_space_needed(
      manifest_total(manifest),
      record.manifest ? std::optional<uint64_t>(manifest_total(*record.manifest)) : std::nullopt,
      changed_bytes(record.manifest, manifest));
  std::optional<uint64_t> free;
  try {
    free = free_space(folder);
  } catch (const Error& e) {
    // Without a figure the run goes on; a full disk still fails it cleanly later.
    append_log(fmt::format("free_space {} failed: {}", folder.string(), e.text()), p);
  }
  if (free && need > *free) {
    // Whole GB rounded down, plus one: a need of 6'736'870'912 bytes reads as 7 GB.
    throw message_error(fmt::format("not enough free space on {} (need about {} GB)",
                                    folder.string(), need / 1'000'000'000 + 1));
  }

  // install_build only borrows the source, so this pointer keeps it alive until the build returns.
  std::shared_ptr<DownloadSource> source =
      new_download_source(start.api, game.id, start.channel_id, channel.manifest, channel.dl_token);
  InstallReport report = install_build(folder, *source, progress, manifest, control, verify);

  // Held from here to the return, so the edits of the entry and the write of the settings form one
  // step. A run that throws earlier never gets here and records nothing.
  std::lock_guard lock(state.app_lock);
  GameSettings& entry = game_settings_entry(state.app.settings, game.id);
  entry.installed_build = report.build;
  // The channel the job started with. If the game's effective channel has changed during the run,
  // check_update sees the difference and reports an update as needed.
  entry.installed_channel = start.channel_id;
  entry.installed_notes = channel.notes;
  // Fixes the folder the files went to, so the entry no longer depends on the default install
  // folder.
  if (!entry.install_dir) entry.install_dir = folder;
  // A normal install ends a hold left by cancel_install or rollback_game and hands updates back to
  // the global choice; a repair leaves both as they were.
  if (!verify) {
    entry.update_held = false;
    entry.auto_update = std::nullopt;
  }
  write_settings(state.app.settings, p);
  return report;
}

json::Value done_payload(const Game& game, const InstallReport& report, bool verify) {
  json::Value payload = json::Value::object();
  payload["game"] = game.id;
  payload["build"] = report.build;
  payload["changedFiles"] = report.changed_files;
  payload["downloadedBytes"] = report.downloaded_bytes;
  payload["reusedBytes"] = report.reused_bytes;
  // JSON has no infinity or NaN, so a duration that is not finite is sent as a default-built value
  // instead of a number.
  payload["seconds"] = std::isfinite(report.seconds) ? json::Value(report.seconds) : json::Value();
  payload["repair"] = verify;
  return payload;
}

}  // namespace

// Updating a recorded 10 GB build to one of 12 GB with 3 GB changed needs 3 + 2 + 1.2 + about
// 0.54, so about 6.74 GB.
uint64_t install_space_needed(uint64_t new_total, std::optional<uint64_t> recorded_total,
                              uint64_t changed) {
  uint64_t growth = new_total;
  // The comparison keeps the unsigned subtraction from wrapping when the new build is smaller: 12
  // GB recorded and 10 GB new gives a growth of 0.
  if (recorded_total) growth = new_total > *recorded_total ? new_total - *recorded_total : 0;
  uint64_t need = saturating_add(changed, growth);
  need = saturating_add(need, new_total / 10);
  return saturating_add(need, 536'870'912);
}

// The callback owns a copy of the id but holds the desktop by reference, so the desktop must
// outlive every call.
ProgressCallback emit_install_progress(Desktop& desktop, std::string game_id) {
  return [&desktop, game_id = std::move(game_id)](InstallProgress report) {
    json::Value payload = json::Value::object();
    payload["game"] = game_id;
    payload["progress"] = json::to_value(report);
    desktop.emit("install-progress", payload);
  };
}

void install_job(AppState& state, Desktop& desktop, const Game& game,
                 std::shared_ptr<InstallControl> control, bool verify, const Product& p) {
  const ProgressCallback progress = emit_install_progress(desktop, game.id);
  // One of these two holds a value after the try block, and which one decides the event sent at
  // the end.
  std::optional<InstallReport> report;
  std::optional<Error> failure;
  try {
    report = run_install(state, game, *control, verify, progress, p);
  } catch (const Error& e) {
    // Kept as an Error, since the code below asks it for Cancelled and NoSuchGame; the other
    // handlers carry over only a text.
    failure = e;
  } catch (const std::exception& e) {
    failure = message_error(e.what());
  } catch (...) {
    failure = message_error("the install stopped unexpectedly");
  }

  // Cleared before the final event, so a page that answers it at once with a new start finds the
  // slot free.
  state.installing.set(std::nullopt);
  state.installing_name.set(std::nullopt);
  desktop.update_tray_status(false);

  if (report) {
    append_log(fmt::format("install_done {} build={}", game.id, report->build), p);
    desktop.emit("install-done", done_payload(game, *report, verify));
    if (desktop.main_window_inactive()) {
      desktop.show_notification(
          verify ? fmt::format("{} checked out", game.name) : fmt::format("{} is ready", game.name),
          "Open the launcher to play.");
    }
    return;
  }
  // A cancelled run also ends in "install-error"; the flag lets the page tell it from a real
  // failure.
  const bool cancelled = failure->is<Cancelled>();
  append_log(fmt::format("install_error {} cancelled={}: {}", game.id, cancelled ? "true" : "false",
                         failure->text()),
             p);
  json::Value payload = json::Value::object();
  payload["game"] = game.id;
  payload["message"] =
      failure->is<NoSuchGame>() ? "That game isn't in your library." : user_message(*failure);
  payload["cancelled"] = cancelled;
  desktop.emit("install-error", payload);
}

std::optional<std::string> start_install(AppState& state, Desktop& desktop, const Game& game,
                                         bool verify, const StartThread& start_thread,
                                         const Product& p) {
  // A refusal returns before the name, the tray or the control is touched, so a job already
  // running keeps its own.
  if (auto refusal = claim_install(state, game)) return refusal;
  state.installing_name.set(game.name);
  desktop.update_tray_status(false);
  append_log(fmt::format("start_install {} verify={}", game.id, verify ? "true" : "false"), p);
  // Shared by the state and the job's thread, and stored before the thread starts, so
  // pause_install and cancel_install can reach the job from its first moment.
  auto control = std::make_shared<InstallControl>();
  state.install_control.set(control);
  try {
    // The thread gets its own copy of the game and a share of the control, but only references to
    // the state, the desktop and the product, which must outlive it.
    start_thread([&state, &desktop, game, control, verify, &p] {
      install_job(state, desktop, game, control, verify, p);
    });
  } catch (...) {
    // No job will clear the marks: the start is undone here.
    state.installing.set(std::nullopt);
    state.installing_name.set(std::nullopt);
    desktop.update_tray_status(false);
    throw;
  }
  return std::nullopt;
}

void pause_install(AppState& state, Desktop& desktop, bool paused) {
  // install_job clears the slot but leaves the control in the state, so the slot is what tells
  // whether a job runs.
  if (!state.installing.get()) return;
  state.install_control.get()->set_paused(paused);
  desktop.update_tray_status(paused);
}

void cancel_install(AppState& state, const Product& p) {
  // Read before the cancel, because the job may clear the slot as soon as it stops, and the id is
  // still needed to hold back that game's updates.
  const std::optional<std::string> id = state.installing.get();
  state.install_control.get()->cancel();
  if (!id) return;
  std::lock_guard lock(state.app_lock);
  // Set in memory first, so the hold stands for this session even when the write below fails.
  game_settings_entry(state.app.settings, *id).update_held = true;
  try {
    write_settings(state.app.settings, p);
  } catch (const Error& e) {
    append_log(fmt::format("cancel_install {}: settings not saved: {}", *id, e.text()), p);
  }
}

}  // namespace kvr
