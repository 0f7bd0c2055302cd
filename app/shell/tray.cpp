/*
 * Keeps the tray's pause item and tooltip in step with the running download, and turns menu
 * choices and icon clicks into window, page and quit actions. build_tray gets the parts from the
 * session bus or GTK and stores them in AppState's slots. update_tray_status later takes them from
 * there and changes them on the main thread, skipping an empty slot. Choices and clicks come back
 * through TrayLook's callbacks to on_tray_menu and on_tray_icon.
 */
#include "app/shell/tray.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/commands/command_layer.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/tray_icons.hpp"

namespace kvr {

namespace {

// Calls from other threads queue their changes in the order they take this lock.
std::mutex update_order;

template <class T>
std::shared_ptr<T> slot_value(const Slot<std::shared_ptr<void>>& slot) {
  // The slot holds a void pointer, so nothing checks T: it must be the type store_tray put there.
  // An empty slot gives null.
  return std::static_pointer_cast<T>(slot.get());
}

// Quits exactly as the page's quit command does, through that command.
void quit_now(AppState& state, Desktop& desktop) {
  CommandHost host{state, desktop};
  dispatch_command(host, "quit_app", json::Value::object(),
                   {[](const std::string&) {}, [](const std::string&) {}});
}

constexpr const char* kItemGame = "kvr-tray-game";

}  // namespace

void set_item_game(GObject* item, const std::optional<std::string>& game) {
  // The item owns this copy: g_free runs on it when a later call replaces it or the item is
  // destroyed. A null value clears the key, so item_game then returns none.
  g_object_set_data_full(item, kItemGame, game ? g_strdup(game->c_str()) : nullptr, g_free);
}

std::optional<std::string> item_game(GObject* item) {
  const auto* game = static_cast<const char*>(g_object_get_data(item, kItemGame));
  if (!game) return std::nullopt;
  return std::string(game);
}

TrayTexts tray_texts(std::string_view launcher_name, const std::optional<std::string>& installing,
                     bool paused) {
  if (!installing) return {std::string(kNoDownloadRunning), false, std::string(launcher_name)};
  // With launcher "L" and game "G", paused gives "Resume G" and the tooltip "L — G paused".
  if (paused) {
    return {fmt::format("Resume {}", *installing), true,
            fmt::format("{} \u2014 {} paused", launcher_name, *installing)};
  }
  return {fmt::format("Pause {}", *installing), true,
          fmt::format("{} \u2014 Installing {}", launcher_name, *installing)};
}

void store_tray(AppState& state, std::shared_ptr<TrayPauseItem> item,
                std::shared_ptr<TrayIcon> icon) {
  state.tray_pause_item.set(std::move(item));
  if (icon) state.tray.set(std::move(icon));
}

bool tray_icon_shown(AppState& state) {
  auto icon = slot_value<TrayIcon>(state.tray);
  return icon && icon->shown();
}

void update_tray_status(AppState& state, std::string_view launcher_name, bool paused) {
  // The main thread never waits here for a worker, which may itself wait for the main thread.
  std::unique_lock order(update_order, std::defer_lock);
  // Held until the function returns, over the name's read and both changes, so a worker that read
  // an older name cannot overwrite a later worker's texts.
  if (!on_window_thread()) order.lock();
  const std::optional<std::string> game = state.installing_name.get();
  const TrayTexts texts = tray_texts(launcher_name, game, paused);
  // Each change waits for the main thread, which gives up only once the loop has ended.
  if (auto item = slot_value<TrayPauseItem>(state.tray_pause_item)) {
    ask_main<bool>(
        [item, texts, game] {
          item->set(texts.pause_text, texts.pause_enabled, game);
          return true;
        },
        false);
  }
  if (auto icon = slot_value<TrayIcon>(state.tray)) {
    ask_main<bool>(
        [icon, texts] {
          icon->set_tooltip(texts.tooltip);
          return true;
        },
        false);
  }
}

void on_tray_menu(AppState& state, Desktop& desktop, std::string_view id,
                  const std::optional<std::string>& game) {
  if (id == kTrayPause) {
    // A stale choice finds nothing to pause: the job ended, or the next game's job runs now.
    if (game && state.installing.get() && state.installing_name.get() == game) {
      desktop.emit("tray-pause", nullptr);
    }
  } else if (id == kTrayOpen) {
    desktop.show_main_window();
  } else if (id == kTrayQuit) {
    const bool busy = state.installing.get().has_value();
    const bool running = state.running_game->get().has_value();
    if (!busy && !running) {
      quit_now(state, desktop);
      return;
    }
    desktop.emit("confirm-quit", json::Value{{"busy", busy}, {"running", running}});
    desktop.show_main_window();
  }
}

void on_tray_icon(Desktop& desktop, const TrayIconEvent& event) {
  if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Up) {
    desktop.show_main_window();
  }
}

void build_tray(AppState& state, Desktop& desktop, const Product& p,
                std::span<const uint8_t> icon_rgba) {
  // 32 * 32 pixels of 4 bytes make 4096 bytes; any other size, an empty span included, leaves both
  // slots untouched.
  if (icon_rgba.size() != size_t{kTrayIconSize} * kTrayIconSize * 4) return;
  const TrayLook look{
      p.ids.bundle_identifier,
      p.launcher_name,
      p.launcher_name,
      icon_rgba,
      [&state, &desktop](std::string_view id, const std::optional<std::string>& game) {
        // Both objects are captured by reference, so they must live as long as a menu choice can
        // still arrive.
        on_tray_menu(state, desktop, id, game);
      },
      [&desktop](const TrayIconEvent& event) { on_tray_icon(desktop, event); },
  };
  TrayParts parts;
  if (GDBusConnection* bus = status_notifier_bus()) {
    parts = build_status_notifier(bus, look);
    g_object_unref(bus);
  } else {
    // Without an X11 display only the menu is made; the icon is then empty and store_tray leaves
    // the tray slot alone.
    parts = build_gtk_tray(look, x11_display());
  }
  store_tray(state, std::move(parts.pause_item), std::move(parts.icon));
}

}  // namespace kvr
