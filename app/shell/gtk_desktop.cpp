/*
 * Carries out desktop requests from any thread by handing window and page work to the main thread.
 * That work reads window_ when it runs, not when it is queued, so a request finding no window does
 * nothing. Failures to open an address or start a program reach the caller as a thrown Error.
 */
#include "app/shell/gtk_desktop.hpp"

#include <fmt/format.h>

#include "app/shell/bridge.hpp"
#include "app/shell/event_log.hpp"
#include "app/shell/integration_seams.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/tray.hpp"
#include "core/base/error.hpp"
#include "core/self_update/updater.hpp"

namespace kvr {
namespace {

// Takes over `error`: its message is copied before it is freed, so the caller must not use it
// again.
Error gio_error(std::string_view what, GError* error) {
  Error e = message_error(fmt::format("{}: {}", what, error ? error->message : "unknown error"));
  if (error) g_error_free(error);
  return e;
}

}  // namespace

void GtkDesktop::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    throw gio_error(fmt::format("open {}", url), error);
  }
}

void GtkDesktop::bring_main_window_forward() {
  run_on_main([this] {
    if (MainWindow* window = window_) window->bring_forward();
  });
}

void GtkDesktop::show_main_window() {
  run_on_main([this] {
    if (MainWindow* window = window_) window->show();
  });
}

void GtkDesktop::minimize_main_window() {
  run_on_main([this] {
    if (MainWindow* window = window_) window->minimise();
  });
}

bool GtkDesktop::main_window_inactive() {
  // No window, an ended loop and no answer within ask_main's default five seconds all count as
  // inactive.
  return ask_main<bool>(
      [this] {
        MainWindow* window = window_;
        return window == nullptr || window->inactive();
      },
      true);
}

// Queued and sent from the notifier's own thread: the caller never waits for the desktop.
void GtkDesktop::show_notification(const std::string& title, const std::string& body) {
  notifier_.show(title, body);
}

void GtkDesktop::update_tray_status(bool paused) {
  // The kvr:: prefix is needed: the method of the same name hides the free function.
  if (AppState* state = state_) kvr::update_tray_status(*state, product().launcher_name, paused);
}

void GtkDesktop::emit(const std::string& event, const json::Value& payload) {
  log_event(event, payload);
  // Serialised on the calling thread; the queued work owns its copies because it may run after
  // emit has returned.
  run_on_main([this, event, text = json::write_compact(payload)] {
    MainWindow* window = window_;
    if (window && window->view()) send_event(window->view(), event, text);
  });
}

bool GtkDesktop::request_exit(int code) {
  run_on_main([this, code] {
    exit_code_ = code;
    // Outside a GTK loop there is nothing to quit, so only the exit code is stored.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  return true;
}

void GtkDesktop::spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw message_error("nothing to start");
  // The pointers borrow the strings of `argv`, which outlive the call; GLib expects a null at the
  // end.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // A program name without a slash is looked up in PATH. No child watch is requested, so GLib
  // reaps the child itself.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    throw gio_error(fmt::format("start {}", argv[0]), error);
  }
}

// The file "APPIMAGE" names is started, not the running image's mount path, which goes away
// with this process. The name on the bus goes first: the new launcher must find it free.
void GtkDesktop::restart_launcher(const std::string& image) {
  release_single_instance();
  exec_launcher(image, arguments_);
}

}  // namespace kvr
