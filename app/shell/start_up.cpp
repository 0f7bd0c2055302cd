#include "app/shell/start_up.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/commands/command_layer.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/context.hpp"
#include "app/shell/gtk_desktop.hpp"
#include "app/shell/integration_seams.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/page_scheme.hpp"
#include "app/shell/page_view.hpp"
#include "app/shell/place_store.hpp"
#include "core/base/error.hpp"
#include "core/product/product.hpp"
#include "core/state/app.hpp"
#include "core/state/app_state.hpp"

namespace kvr {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr auto kFinalPlaceWait = std::chrono::seconds(5);

[[noreturn]] void leave(int code) {
  // Worker threads may still hold the central state: skip static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  leave(101);
}

struct ContextJob {
  AppContext context;
  std::string error;
};

void* make_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = generate_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

AppContext context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, make_context, &job) != 0) {
    fail("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.error.empty())
    fail(fmt::format("creating the application context failed: {}", job.error));
  return std::move(job.context);
}

// Everything the running window needs; made once and kept until the process ends.
struct Shell {
  Shell(AppState& s, AppContext c) : state(s), context(std::move(c)) {}
  AppState& state;
  AppContext context;
  GtkDesktop desktop;
  CommandHost host{state, desktop};
  PlaceStore places{state};
  MainWindow* window = nullptr;
  std::thread registration;  // the desktop entry's, joined before the process ends
};

// The desktop entry, its icon and the link handler: two files written and flushed and two desktop
// tools started, which hold up the window by some 20 ms and which nothing of the first paint
// needs, so they are done on a thread of their own (the desktop's spawn may be called from any).
// It is joined at the end, so a quick quit leaves no entry half written.
void register_desktop_entry_aside(Shell& shell) {
  try {
    shell.registration =
        std::thread([&desktop = shell.desktop] { register_desktop_entry(desktop); });
  } catch (const std::system_error&) {
    register_desktop_entry(shell.desktop);  // no thread to be had: here, as the window waits
  }
}

// Before the window shows: its title and saved place, the desktop entry (aside), the tray, and
// the repair of swaps an earlier run left unfinished.
void setup(Shell& shell) {
  shell.window->set_title(product().name);
  shell.window->restore_place(shell.places.saved());
  register_desktop_entry_aside(shell);
  try {
    create_tray(shell.state, shell.desktop, shell.context.icon_rgba);
  } catch (const Error& e) {
    fail(fmt::format("set up the launcher: {}", e.what()));
  }
  recover_installs(shell.state);
}

// A release launcher serves no remote inspector, whatever its environment asks: through one any
// local user could run script in the page, and so call every command. Development builds keep
// the variables. Done before anything starts WebKit or a thread that could read them.
void drop_inspector_variables() {
#ifndef KVR_DEV_BUILD
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  unsetenv("WEBKIT_INSPECTOR_SERVER");
#endif
}

}  // namespace

void run(int argc, char** argv) {
  drop_inspector_variables();
  std::vector<std::string> args(argv, argv + argc);
  CommandLine line = parse_command_line(args, deep_link_of_argument);
  if (line.token_file) setenv(product().env_var("TOKEN_FILE").c_str(), line.token_file->c_str(), 1);

  // Lives until the process ends: commands and watchers hold it from their own threads.
  auto* state = new AppState(load_app(line.environment));
  if (line.deep_link) state->pending_deep_link.set(line.deep_link);

  AppContext context = context_on_own_thread();

  if (!gtk_init_check(&argc, &argv)) fail("build the launcher: the display cannot be opened");
  // Made before the hand-off: a later start may reach this one as soon as it owns the name.
  auto* shell = new Shell(*state, std::move(context));
  shell->desktop.set_state(state);
  try {
    if (hand_off_to_running_instance(args, shell->context.identifier, *state, shell->desktop)) {
      leave(0);
    }
  } catch (const Error& e) {
    fail(fmt::format("build the launcher: {}", e.what()));
  }
  shell->desktop.set_arguments({args.begin() + (args.empty() ? 0 : 1), args.end()});
  WebKitWebView* view = create_page_view(shell->context, shell->desktop);
  attach_bridge(view, shell->host);
  shell->window = new MainWindow(*state, shell->context, shell->places, view);
  shell->desktop.set_window(shell->window);
  setup(*shell);
  shell->window->show_first(kPageAddress.data());

  gtk_main();
  main_loop_ended();

  // A quit from the page or the tray leaves the window open: its place is the last one. After a
  // close, the place kept at the close request stands.
  if (auto place = shell->window->current_place()) shell->places.remember(*place);
  shell->places.flush(kFinalPlaceWait);
  if (shell->registration.joinable()) shell->registration.join();
  leave(shell->desktop.exit_code());
}

}  // namespace kvr
