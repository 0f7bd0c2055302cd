#include "app/shell/tray.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <mutex>

#include "app/commands/command_layer.hpp"
#include "app/shell/main_thread.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace kvr {

// The few calls of the indicator library the tray uses. It is never unloaded: it registers its
// GObject types, which cannot be taken back.
class IndicatorLibrary {
 public:
  using NewFn = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatusFn = void (*)(void* indicator, int status);
  using SetMenuFn = void (*)(void* indicator, GtkMenu* menu);
  using SetTextFn = void (*)(void* indicator, const char* text);

  NewFn create = nullptr;
  SetStatusFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetTextFn set_title = nullptr;            // optional: the tooltip text where the tray shows one
  SetTextFn set_icon_theme_path = nullptr;  // optional: the folder the icon name is found in
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Calls from other threads queue their changes in the order they take this lock.
std::mutex update_order;

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

template <class T>
std::shared_ptr<T> slot_value(const Slot<std::shared_ptr<void>>& slot) {
  return std::static_pointer_cast<T>(slot.get());
}

// Quits exactly as the page's quit command does, through that command.
void quit_now(AppState& state, Desktop& desktop) {
  CommandHost host{state, desktop};
  dispatch_command(host, "quit_app", json::Value::object(),
                   {[](const std::string&) {}, [](const std::string&) {}});
}

class GtkPauseItem : public TrayPauseItem {
 public:
  GtkPauseItem(GtkWidget* menu, GtkWidget* item)
      : menu_(GTK_WIDGET(g_object_ref(menu))), item_(GTK_WIDGET(g_object_ref(item))) {}
  ~GtkPauseItem() override {
    g_object_unref(item_);
    g_object_unref(menu_);
  }
  void set(const std::string& text, bool enabled) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    gtk_widget_set_sensitive(item_, enabled);
  }

 private:
  GtkWidget* menu_;  // kept alive with its item even when no indicator holds it
  GtkWidget* item_;
};

class IndicatorIcon : public TrayIcon {
 public:
  IndicatorIcon(std::shared_ptr<IndicatorLibrary> library, void* indicator)
      : library_(std::move(library)), indicator_(indicator) {}
  ~IndicatorIcon() override { g_object_unref(indicator_); }
  // The indicator has no tooltip call; its title is what trays show on hovering.
  void set_tooltip(const std::string& text) override {
    if (library_->set_title) library_->set_title(indicator_, text.c_str());
  }

 private:
  std::shared_ptr<IndicatorLibrary> library_;
  void* indicator_;
};

struct MenuChoice {
  AppState* state;
  Desktop* desktop;
  std::string id;
};

GtkWidget* add_item(GtkWidget* menu, AppState& state, Desktop& desktop, std::string_view id,
                    std::string_view text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  if (!item) throw message_error(fmt::format("create the tray menu item {}", id));
  gtk_widget_set_sensitive(item, enabled);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* choice = static_cast<MenuChoice*>(data);
        on_tray_menu(*choice->state, *choice->desktop, choice->id);
      }),
      new MenuChoice{&state, &desktop, std::string(id)},
      [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }, GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// The indicator takes an icon name and a folder, not pixels: the window icon is written as a PNG
// into the user's cache folder. None when it cannot be written.
std::optional<std::filesystem::path> write_tray_icon(std::span<const uint8_t> rgba,
                                                     const std::string& bundle_id) {
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                               kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
  if (!icon) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(icon, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(icon);
  if (!saved) return std::nullopt;
  const std::string png(buffer, size);
  g_free(buffer);
  const auto file = std::filesystem::path(g_get_user_cache_dir()) / bundle_id / "tray" /
                    fmt::format("{}-tray.png", bundle_id);
  try {
    create_dirs(file.parent_path());
    write_atomic(file, png);
  } catch (const Error& e) {
    g_debug("no tray icon file: %s", e.what());
    return std::nullopt;
  }
  return file;
}

std::shared_ptr<TrayIcon> build_icon(const std::shared_ptr<IndicatorLibrary>& library,
                                     std::span<const uint8_t> icon, GtkWidget* menu,
                                     const Product& p) {
  const auto file = write_tray_icon(icon, p.ids.bundle_identifier);
  if (!file) return nullptr;
  const std::string name = file->stem().string();
  void* indicator =
      library->create(p.ids.bundle_identifier.c_str(), name.c_str(), kCategoryApplicationStatus);
  if (!indicator) return nullptr;
  if (library->set_icon_theme_path) {
    library->set_icon_theme_path(indicator, file->parent_path().c_str());
  }
  library->set_menu(indicator, GTK_MENU(menu));
  library->set_status(indicator, kStatusActive);
  auto tray = std::make_shared<IndicatorIcon>(library, indicator);
  tray->set_tooltip(p.launcher_name);
  return tray;
}

}  // namespace

TrayTexts tray_texts(std::string_view launcher_name, const std::optional<std::string>& installing,
                     bool paused) {
  if (!installing) return {std::string(kNoDownloadRunning), false, std::string(launcher_name)};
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

void update_tray_status(AppState& state, std::string_view launcher_name, bool paused) {
  // The main thread never waits here for a worker, which may itself wait for the main thread.
  std::unique_lock order(update_order, std::defer_lock);
  if (!on_main_thread()) order.lock();
  const TrayTexts texts = tray_texts(launcher_name, state.installing_name.get(), paused);
  // Each change waits for the main thread, which gives up only once the loop has ended.
  if (auto item = slot_value<TrayPauseItem>(state.tray_pause_item)) {
    ask_main<bool>(
        [item, texts] {
          item->set(texts.pause_text, texts.pause_enabled);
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

void on_tray_menu(AppState& state, Desktop& desktop, std::string_view id) {
  if (id == kTrayPause) {
    // A stale choice after the job ended finds nothing to pause.
    if (state.installing.get()) desktop.emit("tray-pause", nullptr);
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

std::shared_ptr<IndicatorLibrary> load_indicator_library(const std::vector<std::string>& sonames) {
  for (const std::string& soname : sonames) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      g_debug("no tray library %s: %s", soname.c_str(), ::dlerror());
      continue;
    }
    auto library = std::make_shared<IndicatorLibrary>();
    library->create =
        reinterpret_cast<IndicatorLibrary::NewFn>(::dlsym(handle, "app_indicator_new"));
    library->set_status = reinterpret_cast<IndicatorLibrary::SetStatusFn>(
        ::dlsym(handle, "app_indicator_set_status"));
    library->set_menu =
        reinterpret_cast<IndicatorLibrary::SetMenuFn>(::dlsym(handle, "app_indicator_set_menu"));
    library->set_title =
        reinterpret_cast<IndicatorLibrary::SetTextFn>(::dlsym(handle, "app_indicator_set_title"));
    library->set_icon_theme_path = reinterpret_cast<IndicatorLibrary::SetTextFn>(
        ::dlsym(handle, "app_indicator_set_icon_theme_path"));
    if (library->create && library->set_status && library->set_menu) return library;
    g_debug("tray library %s lacks the indicator calls", soname.c_str());
  }
  return nullptr;
}

void build_tray(AppState& state, Desktop& desktop, const Product& p,
                const std::shared_ptr<IndicatorLibrary>& library,
                std::span<const uint8_t> icon_rgba) {
  if (icon_rgba.size() != size_t{kTrayIconSize} * kTrayIconSize * 4) return;

  GtkWidget* menu = gtk_menu_new();
  if (!menu) throw message_error("create the tray menu");
  g_object_ref_sink(menu);
  add_item(menu, state, desktop, kTrayOpen, "Open", true);
  GtkWidget* pause = add_item(menu, state, desktop, kTrayPause, kNoDownloadRunning, false);
  add_item(menu, state, desktop, kTrayQuit, "Quit", true);
  gtk_widget_show_all(menu);

  std::shared_ptr<TrayIcon> tray = library ? build_icon(library, icon_rgba, menu, p) : nullptr;
  store_tray(state, std::make_shared<GtkPauseItem>(menu, pause), std::move(tray));
  g_object_unref(menu);
}

}  // namespace kvr
