// The launcher's own update: whether the feed offers a newer version, and installing it.
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "app/commands/command_layer.hpp"
#include "core/self_update/updater.hpp"

namespace kvr {

namespace {

constexpr size_t kMaxDetail = 180;

// The updater for the environment in use; the central lock is held only to read it.
Updater build_updater(CommandHost& host) {
  Environment env;
  std::shared_ptr<const http::Client> client;
  {
    std::lock_guard lock(host.state.app_lock);
    env = host.state.app.settings.environment;
    client = host.state.app.api.http_client;
  }
  try {
    return Updater(client, update_feed(host.product, env),
                   UpdaterConfig{host.product.updater_public_key, host.product.version});
  } catch (const Error& e) {
    throw CommandError::own(e.text());
  }
}

// The feed's offer; a failed check is dropped and answered with the command's own sentence.
std::optional<UpdateOffer> check_feed(const Updater& updater, const char* sentence) {
  try {
    return updater.check();
  } catch (const Error&) {
    throw CommandError::own(sentence);
  }
}

json::Value offer_json(const UpdateOffer& offer) {
  return {{"version", offer.version},
          {"notes", offer.notes ? json::Value(*offer.notes) : json::Value(nullptr)}};
}

std::string failure_sentence(const Error& e) {
  std::string lower = e.text();
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("signature") != std::string::npos) {
    return "The launcher update didn't pass its security check, so it wasn't installed.";
  }
  return fmt::format("The launcher update didn't download. {}",
                     first_line_cut(e.text(), kMaxDetail));
}

}  // namespace

void add_self_update_commands(CommandTable& table) {
  // Only tells whether a newer version exists: downloads, games and "APPIMAGE" play no part.
  table.add("check_launcher_update", Runs::Task, [](CommandHost& host) {
    std::optional<UpdateOffer> offer =
        check_feed(build_updater(host), "Couldn't check for launcher updates right now.");
    return offer ? reply_json(offer_json(*offer)) : reply_null();
  });

  table.add("install_launcher_update", Runs::Task, [](CommandHost& host) -> std::string {
    LauncherUpdateSlot slot;
    if (!slot.held()) throw CommandError::own("The launcher is already being updated.");
    bool busy = host.state.installing.get().has_value();
    busy = host.state.running_game->get().has_value() || busy;
    if (busy) {
      throw CommandError::own(
          "Finish the download or close the game first, then update the launcher.");
    }
    // An extracted copy, or a value that names no file of its own, cannot be replaced.
    std::optional<std::filesystem::path> image = appimage_path(std::getenv("APPIMAGE"));
    if (!image) {
      throw CommandError::own(
          "Start the AppImage itself to update. An extracted copy can't replace itself.");
    }
    Updater updater = build_updater(host);
    std::optional<UpdateOffer> offer =
        check_feed(updater, "Couldn't reach the update server. Try again later.");
    if (!offer) throw CommandError::own("The launcher is already up to date.");
    try {
      uint64_t done = 0;
      std::string package = updater.download(*offer, [&](uint64_t block, auto announced) {
        done += block;
        host.desktop.emit("launcher-update-progress",
                          {{"doneBytes", done},
                           {"totalBytes", announced ? json::Value(*announced) : json::Value()}});
      });
      updater.verify(*offer, package);
      updater.install(package, *image);
    } catch (const Error& e) {
      throw CommandError::own(failure_sentence(e));
    }
    // The page learns of the success by the restart; a restart that fails is routed as any
    // other error, the new image already in place for the next start.
    host.desktop.restart_launcher(image->string());
    return reply_null();
  });
}

}  // namespace kvr
