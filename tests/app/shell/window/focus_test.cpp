// The window brought forward asks the window manager for the focus with the current server time:
// a manager that refuses requests without a time, or older than the player's last input
// elsewhere, would otherwise leave it unfocused after a game. Openbox here manages the windows;
// the request itself is read off the root window as the manager receives it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "app/shell/gtk_desktop.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include "tests/app/shell/window/managed_window.hpp"

namespace kvr {
namespace {

using test::wait_for;
using namespace std::chrono_literals;

// A connection of the test's own that sees the requests clients send the window manager.
class RootWatch {
 public:
  RootWatch() : x_(XOpenDisplay(nullptr)) {
    if (!x_) return;
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    XSync(x_, False);
  }
  ~RootWatch() {
    if (x_) XCloseDisplay(x_);
  }
  bool open() const { return x_ != nullptr; }
  // The time stamps of the focus requests for `window` that arrived since the last call.
  std::vector<unsigned long> focus_requests(Window window) {
    const Atom active = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
    std::vector<unsigned long> times;
    XSync(x_, False);
    while (XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == active &&
          event.xclient.window == window) {
        times.push_back(static_cast<unsigned long>(event.xclient.data.l[1]));
      }
    }
    return times;
  }

 private:
  Display* x_;
};

// The main window under openbox, beside another window that holds the focus, as a game does.
class WindowFocusTest : public test::ManagedWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watch_.open());
    ManagedWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    game_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(game_, "the game");
    gtk_window_set_default_size(game_, 300, 200);
    gtk_widget_show_all(GTK_WIDGET(game_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(game_));
    gtk_window_present_with_time(game_, gdk_x11_get_server_time(gdk));
    ASSERT_TRUE(wait_for([&] { return gtk_window_is_active(game_); }))
        << "the game's window did not take the focus";
  }
  void TearDown() override {
    if (game_) gtk_widget_destroy(GTK_WIDGET(game_));
    ManagedWindowTest::TearDown();
  }
  GdkWindow* launcher_gdk() { return gtk_widget_get_window(GTK_WIDGET(window_->window())); }
  // Runs `bring` from another thread, as the exit watcher and the tray do, and checks that the
  // window asked for the focus with a time no older than the call and got it.
  void expect_focus_with_current_time(const std::function<void()>& bring) {
    watch_.focus_requests(0);  // forget what came before
    const guint32 before = gdk_x11_get_server_time(launcher_gdk());
    std::thread(bring).join();
    std::vector<unsigned long> times;
    const Window xid = gdk_x11_window_get_xid(launcher_gdk());
    EXPECT_TRUE(wait_for([&] {
      for (unsigned long t : watch_.focus_requests(xid)) times.push_back(t);
      return !times.empty() && gtk_window_is_active(window_->window());
    })) << "the window came back without the focus";
    ASSERT_FALSE(times.empty()) << "no focus request";
    for (unsigned long t : times) {
      EXPECT_NE(t, 0u) << "a focus request without a time";
      EXPECT_GE(t, before) << "a focus request older than the call";
    }
  }

  RootWatch watch_;
  GtkWindow* game_ = nullptr;
};

TEST_F(WindowFocusTest, AfterAGameExitsTheWindowComesBackWithTheFocus) {
  GtkDesktop desktop;
  desktop.set_window(window_.get());
  // A launched game minimises the window and has the focus while it runs.
  std::thread([&] { desktop.minimize_main_window(); }).join();
  ASSERT_TRUE(wait_for([&] { return minimised(); })) << "the window did not minimise";
  expect_focus_with_current_time([&] { desktop.bring_main_window_forward(); });
  EXPECT_FALSE(window_->inactive());
}

// The tray's Open and a second start bring the window to the front in the same way.
TEST_F(WindowFocusTest, AShownWindowAsksForTheFocusWithTheCurrentTime) {
  GtkDesktop desktop;
  desktop.set_window(window_.get());
  expect_focus_with_current_time([&] { desktop.show_main_window(); });
}

}  // namespace
}  // namespace kvr
