/*
 * Tells whether a game needs an update and what it would cost, by comparing the channel's answer
 * with the folder's index and the settings entry. The central lock is held only while the inputs
 * are copied, so the requests run without it. The manifest is fetched just for a needed update, to
 * work out the download and space figures.
 */
#include "core/ops/update_check.hpp"

#include <fmt/format.h>

#include "core/api/channel.hpp"
#include "core/base/error.hpp"
#include "core/base/saturating.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/log.hpp"
#include "core/ops/install_job.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace fs = std::filesystem;

UpdateCheck check_update(AppState& state, const Game& game, const Product& p) {
  struct Copied {
    ApiClient api;
    fs::path folder;
    std::string channel_id;
    GameSettings entry;
  };
  const Copied copied = [&] {
    std::lock_guard lock(state.app_lock);
    return Copied{state.app.api, game_install_dir(state.app.settings, game, p),
                  effective_channel(state.app, game),
                  game_settings_of(state.app.settings, game.id)};
  }();

  const Channel channel = request_channel(copied.api, game.id, copied.channel_id);
  const InstallIndex record = read_install_index(copied.folder);

  UpdateCheck check;
  check.channel = channel.channel;
  check.build = channel.build;
  check.installed = record.build;
  // The same build recorded under another channel still counts as needed, as does a folder with no
  // recorded build.
  check.needed = !record.build || *record.build != channel.build ||
                 copied.entry.installed_channel != copied.channel_id;
  check.total_bytes = channel.total_bytes;
  check.notes = channel.notes;
  check.installed_notes = copied.entry.installed_notes;
  check.min_launcher = channel.min_launcher;
  check.launcher_too_old = channel.min_launcher && version_older(p.version, *channel.min_launcher);
  if (!check.needed) return check;

  // Stays 0 without a recorded manifest, which makes the whole new total count as growth.
  uint64_t installed_total = 0;
  if (record.manifest) {
    for (const ManifestFile& f : record.manifest->files) {
      installed_total = saturating_add(installed_total, f.size);
    }
  }
  uint64_t changed = 0;
  try {
    const Manifest manifest = fetch_manifest(copied.api, game, channel.manifest, channel.dl_token,
                                             channel.manifest_sha256);
    changed = changed_bytes(record.manifest, manifest);
    check.download_bytes = bytes_to_download(record, manifest, copied.folder);
  } catch (const Error& e) {
    // The figures fall back to the whole build; the check itself still answers.
    append_log(fmt::format("check_update {}: manifest: {}", game.id, e.text()), p);
    check.download_bytes = channel.total_bytes;
    // An installed build counts as wholly changed here. With none installed, 0 keeps the total
    // from counting twice, as it is already the growth.
    changed = record.build ? channel.total_bytes : 0;
  }
  check.space_needed = install_space_needed(channel.total_bytes, installed_total, changed);
  return check;
}

}  // namespace kvr
