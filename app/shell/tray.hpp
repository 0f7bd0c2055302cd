// The tray icon and its menu: the way back to a hidden window, pause and resume of the running
// download, and quit. The indicator library is loaded at run time; without it there is no tray
// and the launcher runs on. Tray widgets are touched only on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/desktop.hpp"
#include "core/product.hpp"

namespace kvr {

inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayPause = "pause";
inline constexpr std::string_view kTrayQuit = "quit";

// "No download running", the pause item's text while no download runs.
inline constexpr std::string_view kNoDownloadRunning = "No download running";

struct TrayTexts {
  std::string pause_text;
  bool pause_enabled = false;
  std::string tooltip;
  bool operator==(const TrayTexts&) const = default;
};

// What the pause item and the tooltip say for the installing game's name and the paused state.
TrayTexts tray_texts(std::string_view launcher_name, const std::optional<std::string>& installing,
                     bool paused);

// The two tray parts that change after start; the GTK ones are made by `build_tray`.
class TrayPauseItem {
 public:
  virtual ~TrayPauseItem() = default;
  virtual void set(const std::string& text, bool enabled) = 0;
};
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_tooltip(const std::string& text) = 0;
};

// Keeps the parts in the state's tray slots (an empty icon leaves the slot empty).
void store_tray(AppState& state, std::shared_ptr<TrayPauseItem> item,
                std::shared_ptr<TrayIcon> icon);

// Brings the pause item and the tooltip in line with the installing game. From another thread
// each change is carried out on the main thread and waited for; on the main thread it is made
// at once.
void update_tray_status(AppState& state, std::string_view launcher_name, bool paused);

// A choice in the tray menu, by item id: "tray-pause" to the page while a download runs; the
// window shown; quit at once when nothing runs, else "confirm-quit" and the window shown.
void on_tray_menu(AppState& state, Desktop& desktop, std::string_view id);

// The dlopen'ed indicator library; null when none of `sonames` loads with the calls we need.
class IndicatorLibrary;
std::shared_ptr<IndicatorLibrary> load_indicator_library(const std::vector<std::string>& sonames = {
                                                             "libayatana-appindicator3.so.1",
                                                             "libappindicator3.so.1"});

// Builds the menu and, when the library is there, the icon from the application's window icon
// (32 by 32 RGBA, rows top to bottom), and stores both in the state. Nothing at all without an
// icon. Throws an Error only when the menu cannot be made. Main thread, GTK initialised.
inline constexpr int kTrayIconSize = 32;
void build_tray(AppState& state, Desktop& desktop, const Product& p,
                const std::shared_ptr<IndicatorLibrary>& library,
                std::span<const uint8_t> icon_rgba);

}  // namespace kvr
