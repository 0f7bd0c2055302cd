// Sending the player out of the launcher: a named link of the product or a game, a link from a
// game's notes, and one of the launcher's folders in the file manager.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/commands/command_layer.hpp"
#include "core/base/files.hpp"
#include "core/desktop/links.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"
#include "core/state/games.hpp"

namespace kvr {
namespace fs = std::filesystem;

namespace {

// Shared by both link commands, so a link without an address and an address that isn't accepted
// read the same on the page.
constexpr const char* kLinkUnavailable = "That link isn't available.";

// The page gets one fixed sentence and the error's detail goes to the log. A failure that is not
// an Error passes through to run_and_reply.
void open_in_browser(CommandHost& host, const std::string& address) {
  try {
    host.desktop.open_url(address);
  } catch (const Error& e) {
    append_log(fmt::format("open_url failed: {}", e.debug()), host.product);
    throw CommandError::own("Couldn't open your web browser.");
  }
}

// The game argument is optional for the command as a whole, so its absence is refused here, for
// the folders that belong to a game.
Game game_for_folder(CommandHost& host, const std::optional<std::string>& id) {
  if (!id) throw CommandError::own("Which game?");
  return find_game(host.state, *id);
}

// The path `which` names; folders are created, the log begun. Throws the refusals.
fs::path folder_to_open(CommandHost& host, const std::string& which,
                        const std::optional<std::string>& id) {
  const Product& p = host.product;
  if (which == "data") return data_dir(p);
  if (which == "logs") {
    const fs::path log = log_path(p);
    create_dirs(log.parent_path());
    std::error_code ec;
    // Makes sure there is a file to open. With ec a failed check doesn't throw; it counts as not
    // existing.
    if (!fs::exists(log, ec)) append_log("log opened", p);
    return log;
  }
  if (which == "saves") {
    const Game game = game_for_folder(host, id);
    const fs::path data = game_data_dir(game, p);
    // Only the first entry is opened: with saves "a" and "b" the path is data/a. With no entries
    // it is the game's data folder itself.
    return game.folders.saves.empty() ? data : data / game.folders.saves.front();
  }
  if (which == "library") return library_dir(p);
  if (which == "install") {
    const Game game = game_for_folder(host, id);
    // The lock covers the reading of the settings; find_game has already released its own hold on
    // it.
    std::lock_guard lock(host.state.app_lock);
    return game_install_dir(host.state.app.settings, game, p);
  }
  throw CommandError::own("Unknown folder.");
}

}  // namespace

void add_links_commands(CommandTable& table) {
  table.add("open_site", Runs::Task, [](const Args& args) -> CommandBody {
    return [link = args.text("link"), id = args.optional_text("game"),
            slug = args.optional_text("slug")](CommandHost& host) {
      // The environment is copied out in a block of its own, so the central lock is free again
      // before find_game takes it and before the browser is started.
      Environment env;
      {
        std::lock_guard lock(host.state.app_lock);
        env = host.state.app.settings.environment;
      }
      std::optional<Game> game;
      // An id that names no game throws here; a call without an id goes on with a null game.
      if (id) game = find_game(host.state, *id);
      std::optional<std::string> address =
          site_link_address(host.product, env, game ? &*game : nullptr, link, slug);
      if (!address) throw CommandError::own(kLinkUnavailable);
      open_in_browser(host, *address);
      return reply_null();
    };
  });

  table.add("open_url", Runs::Task, [](const Args& args) -> CommandBody {
    return [url = args.text("url")](CommandHost& host) {
      // The address arrives as the page sent it, so it must pass this check before it reaches the
      // desktop.
      if (!acceptable_address(url)) throw CommandError::own(kLinkUnavailable);
      open_in_browser(host, url);
      return reply_null();
    };
  });

  table.add("open_folder", Runs::Task, [](const Args& args) -> CommandBody {
    return [which = args.text("which"), id = args.optional_text("game")](CommandHost& host) {
      const fs::path path = folder_to_open(host, which, id);
      // For "logs" the path is a file whose parent folder was made already; create_dirs would
      // treat the log's own name as a folder. An unknown name has thrown by now, so nothing is
      // created for it.
      if (which != "logs") create_dirs(path);
      try {
        // The path's own bytes as one argument: no shell ever reads it.
        host.desktop.spawn_detached({"xdg-open", path.native()});
      } catch (const Error& e) {
        append_log(fmt::format("xdg-open failed: {}", e.debug()), host.product);
        throw CommandError::own(fmt::format("Couldn't open {}.", "the file manager"));
      }
      return reply_null();
    };
  });
}

}  // namespace kvr
