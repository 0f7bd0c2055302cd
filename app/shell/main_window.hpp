// The launcher's one window, "main": made from the application context, holding the page's web
// view. Its place is kept on focus loss and on every close request (before the close decision);
// a close hides it instead while an install job or a game runs, unless closing quits (it
// minimises it while no tray shows the launcher's icon, the way back to a hidden window). Every
// method runs on the main thread and does nothing once the window is gone.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "app/shell/context.hpp"
#include "app/shell/place_store.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

class MainWindow {
 public:
  MainWindow(AppState& state, const AppContext& context, PlaceStore& places, WebKitWebView* view);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }  // null once closed
  WebKitWebView* view() const { return window_ ? view_ : nullptr; }

  // Before the first show: the saved place replaces the centred default.
  void restore_place(const std::optional<WindowPlace>& place);
  void set_title(const std::string& title);
  void show_first(const char* address);

  void show();           // unminimise, show, focus
  void bring_forward();  // unminimise and focus when shown
  void minimise();
  bool inactive() const;  // gone, hidden or not the active window

  // The place as it would be saved now, or none (minimised, hidden, too small, gone).
  std::optional<WindowPlace> current_place() const;
  // Keeps the current place, when there is one worth keeping, and starts its write.
  void save_place();

 private:
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  AppState& state_;
  PlaceStore& places_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace kvr
