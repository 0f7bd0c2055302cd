/*
 * Builds the top-level GTK window around the web view and turns GTK's events into place saves and
 * close decisions. The constructor only configures and connects; restore_place may then adjust
 * size and position, and show_first puts the window up and loads the page. The signal handlers get
 * the object back from the raw pointer they were connected with. Once GTK destroys the window,
 * on_destroy clears window_, and that null is what the methods test before they touch GTK.
 */
#include "app/shell/main_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/shell/tray.hpp"
#include "app/shell/window_place_restore.hpp"
#include "app/shell/window_policy.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace kvr {
namespace {

// Null unless the data is exactly 4096 bytes (32 x 32 pixels of 4 bytes), since the pixbuf reads
// that much with rows of 128 bytes. The caller owns the returned reference.
GdkPixbuf* icon_of(const AppContext& context) {
  if (context.icon_rgba.size() != 32 * 32 * 4) return nullptr;
  GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return icon;
}

// Colours both layers, so neither the window nor the view shows a default colour before the page
// paints. The alpha byte reaches only the view; the window's CSS takes three channels, e.g. {16,
// 32, 255, 255} gives "#1020ff".
void paint_background(GtkWidget* window, WebKitWebView* view, const uint8_t rgba[4]) {
  GdkRGBA colour = {rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
  webkit_web_view_set_background_color(view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string text =
      fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", rgba[0], rgba[1], rgba[2]);
  gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The monitors of the default display, in the units the window's place is kept in.
std::vector<MonitorRect> monitor_rects() {
  std::vector<MonitorRect> rects;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    // Clamped before the cast: a width of -1 would otherwise turn into 4294967295.
    rects.push_back({r.x, r.y, uint32_t(std::max(r.width, 0)), uint32_t(std::max(r.height, 0))});
  }
  return rects;
}

// A window that is not realised yet has no GdkWindow and counts as not minimised.
bool is_minimised(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

// Raises and focuses with the server's current time. Without a time GTK sends the launcher's own
// last input, or none: a window manager that prevents focus stealing refuses that once the player
// has used another program since (the game), and the window comes back unfocused.
void present_now(GtkWindow* window) {
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window, time);
}

}  // namespace

// Shows nothing yet. The handlers keep `this`, so the object must stay at its address and outlive
// the GTK window.
MainWindow::MainWindow(AppState& state, const AppContext& context, PlaceStore& places,
                       WebKitWebView* view)
    : state_(state), places_(places), view_(view) {
  const WindowConfig& config = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (config.dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  if (GdkPixbuf* icon = icon_of(context)) {
    gtk_window_set_icon(window_, icon);
    // The window holds its own reference to the icon, so the one from icon_of is released here.
    g_object_unref(icon);
  }
  paint_background(window, view_, config.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
}

void MainWindow::restore_place(const std::optional<WindowPlace>& place) {
  if (!window_ || !place) return;
  const RestoredPlace restored = restore_window_place(*place, monitor_rects());
  // GTK takes int sizes: a stored 4000000000 becomes 2147483647 instead of a negative number.
  const auto side = [](uint32_t v) { return int(std::min<uint32_t>(v, INT32_MAX)); };
  gtk_window_resize(window_, side(restored.width), side(restored.height));
  if (restored.position) {
    // Drops the centred placement before the move, so it cannot compete with the restored
    // position. Without a position only the size changes and the centring stays.
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, restored.position->x, restored.position->y);
  }
}

void MainWindow::set_title(const std::string& title) {
  if (window_) gtk_window_set_title(window_, title.c_str());
}

void MainWindow::show_first(const char* address) {
  if (!window_) return;
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, address);
}

void MainWindow::show() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  present_now(window_);
}

// Unlike show, leaves a hidden window hidden: the visibility test is needed because presenting a
// window also shows it.
void MainWindow::bring_forward() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) present_now(window_);
}

void MainWindow::minimise() {
  if (window_) gtk_window_iconify(window_);
}

bool MainWindow::inactive() const {
  if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return true;
  return !gtk_window_is_active(window_);
}

// Position and size come from the getters that pair with the move and resize calls in
// restore_place, so a saved place goes back in the same terms. place_to_save decides whether the
// reading is worth keeping.
std::optional<WindowPlace> MainWindow::current_place() const {
  if (!window_) return std::nullopt;
  WindowReading reading;
  reading.minimised = is_minimised(window_);
  reading.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  gtk_window_get_position(window_, &reading.x, &reading.y);
  gtk_window_get_size(window_, &reading.width, &reading.height);
  return place_to_save(reading);
}

void MainWindow::save_place() {
  if (auto place = current_place()) places_.keep(*place);
}

gboolean MainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->save_place();
  // FALSE lets GTK go on with its own focus handling.
  return FALSE;
}

// TRUE stops the close and keeps the window; FALSE lets GTK destroy it, which leads to on_destroy.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // One slot at a time, each only for its read.
  bool installing = self->state_.installing.get().has_value();
  // An install already settles that work is running, so the game's slot is not read then.
  bool game_running = !installing && self->state_.running_game->get().has_value();
  // Must come before the switch: once hidden or minimised, the window has no place to save.
  self->save_place();
  switch (close_decision(installing, game_running, self->state_.close_quits,
                         tray_icon_shown(self->state_))) {
    case CloseAction::Close:
      return FALSE;
    case CloseAction::Hide:
      gtk_widget_hide(GTK_WIDGET(self->window_));
      return TRUE;
    case CloseAction::Minimise:
      gtk_window_iconify(self->window_);
      return TRUE;
  }
  return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  // Cleared first, so later calls on this object do nothing instead of using a destroyed widget.
  // The loop is quit only if one is running, as GTK requires.
  static_cast<MainWindow*>(data)->window_ = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace kvr
