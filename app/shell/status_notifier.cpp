// The tray as a StatusNotifierItem: an object on the shared session-bus connection, under a name
// of its own, registered with the desktop's watcher, with its menu exported by libdbusmenu on the
// same connection (the tray asks the item's name for the menu). Calls arrive on the main loop.
#include <fmt/format.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/shell/tray_icons.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace kvr {
namespace {

constexpr int kBusCallMs = 2000;
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate">
    <arg type="i" direction="in"/><arg type="i" direction="in"/>
  </method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewToolTip"/>
</interface></node>)xml";

void log_failure(const char* what, GError* error) {
  g_debug("tray: %s: %s", what, error ? error->message : "no answer");
  if (error) g_error_free(error);
}

// One call to the bus daemon itself, answered or null.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &error);
  if (!reply) log_failure(method, error);
  return reply;
}

using MenuHandler = std::function<void(std::string_view, const std::optional<std::string>&)>;

// A new menu entry, not yet in a menu; the caller owns the reference it returns.
DbusmenuMenuitem* make_item(int number, const MenuHandler& on_menu, std::string_view id,
                            const std::string& text, bool enabled) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(number);
  if (!item) throw message_error(fmt::format("create the tray menu item {}", id));
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                 json::lossy_utf8(text).c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  struct Choice {
    MenuHandler on_menu;
    std::string id;
  };
  g_signal_connect_data(
      item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
      G_CALLBACK(+[](DbusmenuMenuitem* chosen, guint, gpointer data) {
        auto* choice = static_cast<Choice*>(data);
        choice->on_menu(choice->id, item_game(G_OBJECT(chosen)));
      }),
      new Choice{on_menu, std::string(id)},
      [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
  return item;
}

// The tray draws the menu from its own copy and sends back the number of the entry chosen, which
// can come after the entry changed (a menu left open as the queue moves on). So each game the
// entry names gets an entry of its own, under a new number: a choice of an earlier game's entry
// finds no entry and does nothing.
class MenuPauseItem : public TrayPauseItem {
 public:
  MenuPauseItem(DbusmenuMenuitem* root, DbusmenuMenuitem* item, MenuHandler on_menu,
                int next_number)
      : root_(DBUSMENU_MENUITEM(g_object_ref(root))),
        item_(DBUSMENU_MENUITEM(g_object_ref(item))),
        on_menu_(std::move(on_menu)),
        next_number_(next_number) {}
  ~MenuPauseItem() override {
    g_object_unref(item_);
    g_object_unref(root_);
  }
  void set(const std::string& text, bool enabled, const std::optional<std::string>& game) override {
    if (game == item_game(G_OBJECT(item_))) {
      dbusmenu_menuitem_property_set(item_, DBUSMENU_MENUITEM_PROP_LABEL,
                                     json::lossy_utf8(text).c_str());
      dbusmenu_menuitem_property_set_bool(item_, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
      return;
    }
    DbusmenuMenuitem* fresh;
    try {
      fresh = make_item(next_number_++, on_menu_, kTrayPause, text, enabled);
    } catch (const Error& e) {
      g_debug("tray: %s", e.what());  // the entry keeps its earlier text
      return;
    }
    set_item_game(G_OBJECT(fresh), game);
    dbusmenu_menuitem_child_add_position(root_, fresh,
                                         dbusmenu_menuitem_get_position(item_, root_));
    dbusmenu_menuitem_child_delete(root_, item_);
    g_object_unref(item_);
    item_ = fresh;
  }

 private:
  DbusmenuMenuitem* root_;
  DbusmenuMenuitem* item_;
  MenuHandler on_menu_;
  int next_number_;
};

class StatusNotifierItem : public TrayIcon {
 public:
  StatusNotifierItem(GDBusConnection* bus, const TrayLook& look, DbusmenuServer* menu)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        menu_(DBUSMENU_SERVER(g_object_ref(menu))),
        id_(json::lossy_utf8(look.id)),
        title_(json::lossy_utf8(look.title)),
        tooltip_(json::lossy_utf8(look.tooltip)),
        on_icon_(look.on_icon) {
    // The protocol's pixels: ARGB, each pixel's bytes in network order.
    for (size_t i = 0; i + 3 < look.icon_rgba.size(); i += 4) {
      argb_.insert(argb_.end(), {look.icon_rgba[i + 3], look.icon_rgba[i], look.icon_rgba[i + 1],
                                 look.icon_rgba[i + 2]});
    }
  }

  ~StatusNotifierItem() override {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (owns_name_) {
      if (GVariant* r = ask_bus(bus_, "ReleaseName", g_variant_new("(s)", name_.c_str()), "(u)")) {
        g_variant_unref(r);
      }
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_object_unref(menu_);
    g_object_unref(bus_);
  }

  // Serves the item and registers it with the watcher. False when it cannot be served.
  bool start() {
    info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    if (!info_) return false;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<StatusNotifierItem*>(self)->call(method, args);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError** error, gpointer self) -> GVariant* {
          GVariant* value = static_cast<StatusNotifierItem*>(self)->property(name);
          if (!value) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
          }
          return value;
        },
        nullptr,
        {}};
    GError* error = nullptr;
    registration_ = g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    if (!registration_) {
      log_failure("serve the item", error);
      return false;
    }
    // The protocol's name for an item; where another holds it the watcher is told our own.
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    if (GVariant* r =
            ask_bus(bus_, "RequestName", g_variant_new("(su)", name_.c_str(), 4u), "(u)")) {
      guint32 answer = 0;
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
      owns_name_ = answer == 1;
    }
    if (!owns_name_) name_ = g_dbus_connection_get_unique_name(bus_);
    // The watcher forgets its items when it goes: register again each time one appears.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
          static_cast<StatusNotifierItem*>(self)->register_with(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<StatusNotifierItem*>(self)->watcher_.clear();
        },
        this, nullptr);
    return true;
  }

  // Held by the watcher that took the registration, while that watcher is on the bus.
  bool shown() const override { return !watcher_.empty() && registered_with_ == watcher_; }

  void set_tooltip(const std::string& text) override {
    std::string tooltip = json::lossy_utf8(text);
    if (tooltip == tooltip_) return;
    tooltip_ = std::move(tooltip);
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip",
                                       nullptr, &error)) {
      log_failure("announce the tooltip", error);
    }
  }

 private:
  // Activate is the primary click and SecondaryActivate the middle one; the tray shows the
  // exported menu itself, so ContextMenu and Scroll have nothing to do.
  void call(std::string_view method, GVariant*) {
    if (method == "Activate") {
      on_icon_({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up});
    } else if (method == "SecondaryActivate") {
      on_icon_({TrayIconEventKind::Click, MouseButton::Middle, ButtonState::Up});
    }
  }

  // Asks the watcher that now owns its name (`owner`, a unique name) to show the item. The answer
  // comes on the main loop, unless the item has gone by then.
  void register_with(const char* owner) {
    watcher_ = owner;
    using Registration = std::pair<StatusNotifierItem*, std::string>;
    g_dbus_connection_call(
        bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallMs,
        cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Registration> registration(static_cast<Registration*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            registration->first->registered_with_ = registration->second;
          } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);  // the item is gone
          } else {
            log_failure("register with the watcher", error);
          }
        },
        new Registration(this, watcher_));
  }

  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(
        &builder, "(ii@ay)", kTrayIconSize, kTrayIconSize,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1));
    return g_variant_builder_end(&builder);
  }

  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id_.c_str());
    if (name == "Title") return g_variant_new_string(title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") return g_variant_new_string("");  // the pixels stand in for it
    if (name == "IconPixmap") return pixmaps();
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  GDBusConnection* bus_;
  DbusmenuServer* menu_;  // lives as long as the item that names it
  std::string id_;
  std::string title_;
  std::string tooltip_;  // main thread only, as are the calls that read it
  std::vector<uint8_t> argb_;
  std::function<void(const TrayIconEvent&)> on_icon_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint watch_ = 0;
  std::string name_;
  bool owns_name_ = false;
  GCancellable* cancellable_ = g_cancellable_new();  // ends the calls still out at the end
  std::string watcher_;          // the watcher's unique name while it is on the bus
  std::string registered_with_;  // the watcher that took the registration
};

}  // namespace

GDBusConnection* status_notifier_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log_failure("no session bus", error);
    return nullptr;
  }
  // The tray is all this shared connection carries: a bus that goes away ends the tray, not
  // the launcher.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool watched = false;
  if (GVariant* r = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kWatcher), "(b)")) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    watched = owned;
  }
  if (watched) return bus;
  g_object_unref(bus);
  return nullptr;
}

TrayParts build_status_notifier(GDBusConnection* bus, const TrayLook& look) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  if (!root) throw message_error("create the tray menu");
  TrayParts parts;
  try {
    int number = 0;
    DbusmenuMenuitem* pause = nullptr;
    for (const TrayMenuEntry& entry : kTrayMenu) {
      DbusmenuMenuitem* item =
          make_item(++number, look.on_menu, entry.id, std::string(entry.text), entry.enabled);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);  // the root holds it
      if (entry.id == kTrayPause) pause = item;
    }
    parts.pause_item = std::make_shared<MenuPauseItem>(root, pause, look.on_menu, number + 1);
  } catch (...) {
    g_object_unref(root);
    throw;
  }
  DbusmenuServer* menu = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu, root);
  g_object_unref(root);
  auto item = std::make_shared<StatusNotifierItem>(bus, look, menu);
  g_object_unref(menu);
  if (item->start()) parts.icon = std::move(item);
  return parts;
}

}  // namespace kvr
