// The two kinds of tray icon the tray is built from: a StatusNotifierItem with its menu exported
// over the session bus (trays that speak the freedesktop item protocol), and a GTK status icon
// with a GTK menu (X11 trays that embed icons). Both are made and used on the main thread, whose
// main loop also carries their calls and signals.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/tray.hpp"

namespace kvr {

// One entry of the tray menu, in the menu's order.
struct TrayMenuEntry {
  std::string_view id;
  std::string_view text;
  bool enabled;
};
inline constexpr TrayMenuEntry kTrayMenu[] = {
    {kTrayOpen, "Open", true},
    {kTrayPause, kNoDownloadRunning, false},
    {kTrayQuit, "Quit", true},
};

// What the icon shows and where its events go.
struct TrayLook {
  std::string id;                      // the application's identifier (the item's Id)
  std::string title;                   // the application's name
  std::string tooltip;                 // the tooltip at start
  std::span<const uint8_t> icon_rgba;  // kTrayIconSize square, RGBA, rows top to bottom
  std::function<void(std::string_view id, const std::optional<std::string>& game)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// The game a menu item's text names, kept on the item, so that its choice reports what the
// player read there. Main thread only.
void set_item_game(GObject* item, const std::optional<std::string>& game);
std::optional<std::string> item_game(GObject* item);

struct TrayParts {
  std::shared_ptr<TrayPauseItem> pause_item;
  std::shared_ptr<TrayIcon> icon;  // empty when the icon could not be made
};

// The session bus when a StatusNotifierWatcher is on it, else null (no bus, or no watcher).
GDBusConnection* status_notifier_bus();

// The menu exported on `bus` and an item that registers with the watcher, now and whenever a
// watcher appears again. Throws an Error when a menu item cannot be made.
TrayParts build_status_notifier(GDBusConnection* bus, const TrayLook& look);

// True on an X11 display, whose screen can host a tray that embeds icons.
bool x11_display();

// A GTK menu of kTrayMenu and, `with_icon`, a GTK status icon that pops it up on the right
// button; a tray of the screen docks it, now or once one starts. Throws an Error when the menu or
// an item cannot be made.
TrayParts build_gtk_tray(const TrayLook& look, bool with_icon);

}  // namespace kvr
