// The tray of X11 desktops without a StatusNotifierWatcher: a GTK status icon, which the screen's
// tray embeds (GTK docks it when a tray starts later), with a GTK menu. GTK marks the status icon
// deprecated but has no other icon for such trays.
#include <fmt/format.h>

#include "app/shell/tray_icons.hpp"
#include "core/base/error.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace kvr {
namespace {

class GtkPauseItem : public TrayPauseItem {
 public:
  GtkPauseItem(GtkWidget* menu, GtkWidget* item)
      : menu_(GTK_WIDGET(g_object_ref(menu))), item_(GTK_WIDGET(g_object_ref(item))) {}
  ~GtkPauseItem() override {
    g_object_unref(item_);
    g_object_unref(menu_);
  }
  // A GTK menu shows its item's text as it is now, so the one item names each game in turn.
  void set(const std::string& text, bool enabled, const std::optional<std::string>& game) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    gtk_widget_set_sensitive(item_, enabled);
    set_item_game(G_OBJECT(item_), game);
  }

 private:
  GtkWidget* menu_;  // kept alive with its item even when no icon holds it
  GtkWidget* item_;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon : public TrayIcon {
 public:
  StatusIcon(GtkStatusIcon* icon, GtkWidget* menu, std::function<void(const TrayIconEvent&)> on)
      : icon_(icon), menu_(GTK_WIDGET(g_object_ref(menu))), on_icon_(std::move(on)) {}
  ~StatusIcon() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    g_object_unref(menu_);
  }
  void set_tooltip(const std::string& text) override {
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  }
  bool shown() const override { return gtk_status_icon_is_embedded(icon_); }

  void connect() {
    // The left button acts on its release: its press is taken here, before GTK's own handler
    // would turn it into "activate". "activate" itself then comes from the keyboard.
    g_signal_connect(icon_, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer self) -> gboolean {
                       return static_cast<StatusIcon*>(self)->button(e, ButtonState::Down);
                     }),
                     this);
    g_signal_connect(icon_, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer self) -> gboolean {
                       return static_cast<StatusIcon*>(self)->button(e, ButtonState::Up);
                     }),
                     this);
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       static_cast<StatusIcon*>(self)->on_icon_({});
                     }),
                     this);
    g_signal_connect(
        icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
          gtk_menu_popup_at_pointer(GTK_MENU(static_cast<StatusIcon*>(self)->menu_), nullptr);
        }),
        this);
  }

 private:
  gboolean button(const GdkEventButton* e, ButtonState state) {
    if (e->button != 1 && e->button != 2) return FALSE;  // the right button opens the menu
    TrayIconEvent event{TrayIconEventKind::Click,
                        e->button == 1 ? MouseButton::Left : MouseButton::Middle, state};
    if (e->type == GDK_2BUTTON_PRESS) event.kind = TrayIconEventKind::DoubleClick;
    on_icon_(event);
    return TRUE;
  }

  GtkStatusIcon* icon_;
  GtkWidget* menu_;
  std::function<void(const TrayIconEvent&)> on_icon_;
};

std::shared_ptr<TrayIcon> build_icon(const TrayLook& look, GtkWidget* menu) {
  GdkPixbuf* shared =
      gdk_pixbuf_new_from_data(look.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                               kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
  if (!shared) return nullptr;
  GdkPixbuf* pixels = gdk_pixbuf_copy(shared);  // the icon keeps its own copy
  g_object_unref(shared);
  if (!pixels) return nullptr;
  GtkStatusIcon* gtk_icon = gtk_status_icon_new_from_pixbuf(pixels);
  g_object_unref(pixels);
  if (!gtk_icon) return nullptr;
  // Not named: GTK names an icon by taking its already realized window down and making it again,
  // and the resize it had asked for then thaws a window that was never frozen (a Gdk-CRITICAL
  // at each start). The name is only a sort key for the tray.
  gtk_status_icon_set_title(gtk_icon, look.title.c_str());
  auto icon = std::make_shared<StatusIcon>(gtk_icon, menu, look.on_icon);
  icon->connect();
  icon->set_tooltip(look.tooltip);
  gtk_status_icon_set_visible(gtk_icon, TRUE);
  return icon;
}

G_GNUC_END_IGNORE_DEPRECATIONS

struct MenuChoice {
  std::function<void(std::string_view, const std::optional<std::string>&)> on_menu;
  std::string id;
};

GtkWidget* add_item(GtkWidget* menu, const TrayLook& look, const TrayMenuEntry& entry) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
  if (!item) throw message_error(fmt::format("create the tray menu item {}", entry.id));
  gtk_widget_set_sensitive(item, entry.enabled);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
        auto* choice = static_cast<MenuChoice*>(data);
        choice->on_menu(choice->id, item_game(G_OBJECT(chosen)));
      }),
      new MenuChoice{look.on_menu, std::string(entry.id)},
      [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }, GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

TrayParts build_gtk_tray(const TrayLook& look, bool with_icon) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) throw message_error("create the tray menu");
  g_object_ref_sink(menu);
  GtkWidget* pause = nullptr;
  try {
    for (const TrayMenuEntry& entry : kTrayMenu) {
      GtkWidget* item = add_item(menu, look, entry);
      if (entry.id == kTrayPause) pause = item;
    }
  } catch (...) {
    g_object_unref(menu);
    throw;
  }
  gtk_widget_show_all(menu);
  TrayParts parts{std::make_shared<GtkPauseItem>(menu, pause),
                  with_icon ? build_icon(look, menu) : nullptr};
  g_object_unref(menu);
  return parts;
}

}  // namespace kvr
