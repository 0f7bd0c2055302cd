// The tray icon and its menu: the way back to a hidden window, pause and resume of the running
// download, and quit. The icon is a StatusNotifierItem where a watcher is on the session bus,
// else a GTK status icon for an X11 tray, which docks when a tray starts; without either there is
// no tray and the launcher runs on. Tray parts are touched only on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/desktop.hpp"
#include "core/product/product.hpp"
#include "core/state/app_state.hpp"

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

// The two tray parts that change after start; `build_tray` makes the real ones.
class TrayPauseItem {
 public:
  virtual ~TrayPauseItem() = default;
  // `game` is the name of the game that `text` names (none while no download runs); a choice of
  // the item reaches the menu handler with the game its text named.
  virtual void set(const std::string& text, bool enabled,
                   const std::optional<std::string>& game) = 0;
};
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_tooltip(const std::string& text) = 0;
  // True while a tray shows the icon (an X11 tray has docked it, or a watcher on the bus holds
  // it), so that a click on it can bring the window back.
  virtual bool shown() const = 0;
};

// Keeps the parts in the state's tray slots (an empty icon leaves the slot empty).
void store_tray(AppState& state, std::shared_ptr<TrayPauseItem> item,
                std::shared_ptr<TrayIcon> icon);

// True while a tray shows the launcher's icon. Main thread.
bool tray_icon_shown(AppState& state);

// Brings the pause item and the tooltip in line with the installing game. From another thread
// each change is carried out on the main thread and waited for; on the main thread it is made
// at once.
void update_tray_status(AppState& state, std::string_view launcher_name, bool paused);

// A choice in the tray menu, by item id and the game the item named: "tray-pause" to the page
// only while that game's download runs (a choice made as the queue moves on to another game does
// nothing); the window shown; quit at once when nothing runs, else "confirm-quit" and the window
// shown.
void on_tray_menu(AppState& state, Desktop& desktop, std::string_view id,
                  const std::optional<std::string>& game = std::nullopt);

// What happened on the tray icon: its kind and, for clicks, the button and whether it went up
// or down.
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// The release of a left click shows the window; every other icon event is ignored (the menu
// opens on the right button, by the tray itself).
void on_tray_icon(Desktop& desktop, const TrayIconEvent& event);

// Builds the menu and the icon from the application's window icon (32 by 32 RGBA, rows top to
// bottom), and stores both in the state: an item for the watcher on the session bus when there
// is one, else, on X11, an icon that an X11 tray docks now or whenever one starts later. Nothing
// at all without a window icon. Throws an Error only when the menu cannot be made. Main thread,
// GTK initialised.
inline constexpr int kTrayIconSize = 32;
void build_tray(AppState& state, Desktop& desktop, const Product& p,
                std::span<const uint8_t> icon_rgba);

}  // namespace kvr
