// The window tests that need a window manager: openbox, one for each suite. Included last (it
// brings Xlib's macros).
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include "tests/app/shell/window/window_helpers.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace kvr::test {

// The main window under openbox, which minimising and the focus need. Skipped where openbox is
// missing.
class ManagedWindowTest : public MainWindowTest {
 protected:
  static void SetUpTestSuite() {
    gchar* argv[] = {const_cast<gchar*>("openbox"), nullptr};
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &wm_, nullptr)) {
      wm_ = 0;
    }
  }
  static void TearDownTestSuite() {
    if (!wm_) return;
    kill(wm_, SIGTERM);
    waitpid(wm_, nullptr, 0);
    g_spawn_close_pid(wm_);
    wm_ = 0;
  }
  void SetUp() override {
    if (!wm_) GTEST_SKIP() << "no openbox";
    ASSERT_TRUE(wait_for([] { return window_manager_running(); })) << "openbox did not start";
    MainWindowTest::SetUp();
  }
  void TearDown() override {
    if (window_) MainWindowTest::TearDown();
  }
  bool minimised() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_->window()));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }

 private:
  // True once a window manager names itself on the root window.
  static bool window_manager_running() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_x11_screen_supports_net_wm_hint(
                         screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
  }

  static inline GPid wm_ = 0;
};

}  // namespace kvr::test
