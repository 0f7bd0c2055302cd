// The main window's close policy and place keeping on a real GTK window, and the desktop
// services that reach it from other threads.
#include "app/shell/main_window.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/shell/gtk_desktop.hpp"
#include "app/shell/tray.hpp"
// Last: Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include "tests/app/shell/window/managed_window.hpp"

namespace kvr {
namespace {

using test::MainWindowTest;
using test::place_written;
using test::pump;
using test::wait_for;
using namespace std::chrono_literals;

TEST_F(MainWindowTest, OpensAtTheContextsSizeWithItsMinimum) {
  int width = 0, height = 0;
  gtk_window_get_size(window_->window(), &width, &height);
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 740);
  gtk_window_resize(window_->window(), 500, 300);
  pump();
  gtk_window_get_size(window_->window(), &width, &height);
  EXPECT_GE(width, 960);
  EXPECT_GE(height, 600);
}

TEST_F(MainWindowTest, CloseWithNothingRunningSavesThePlaceAndCloses) {
  close();
  EXPECT_EQ(window_->window(), nullptr);
  auto place = place_written();
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->width, 1180u);
  EXPECT_EQ(place->height, 740u);
  EXPECT_TRUE(window_->inactive());  // no window at all
}

// A tray icon that a tray shows, or not.
class TestTrayIcon : public TrayIcon {
 public:
  explicit TestTrayIcon(bool shown) : shown_(shown) {}
  void set_tooltip(const std::string&) override {}
  bool shown() const override { return shown_; }

 private:
  bool shown_;
};

// While something runs a close hides the window when a tray shows the icon that brings it back,
// and minimises it when none does (no tray, or one that has not docked the icon).
using WindowCloseTest = test::ManagedWindowTest;
TEST_F(WindowCloseTest, WhileSomethingRunsItHidesOrMinimisesUnlessClosingQuits) {
  enum class Tray { Shown, NotShown, Missing };
  enum class After { Closed, Hidden, Minimised };
  struct Case {
    bool installing, game, close_quits;
    Tray tray;
    After after;
  };
  for (const Case& c : {Case{true, false, false, Tray::Shown, After::Hidden},
                        Case{false, true, false, Tray::Shown, After::Hidden},
                        Case{true, false, false, Tray::NotShown, After::Minimised},
                        Case{false, true, false, Tray::Missing, After::Minimised},
                        Case{true, false, true, Tray::Shown, After::Closed},
                        Case{false, true, true, Tray::Missing, After::Closed}}) {
    SCOPED_TRACE(::testing::Message() << c.installing << c.game << c.close_quits << int(c.tray));
    if (!window_->window()) SetUp();
    window_->show();
    ASSERT_TRUE(wait_for([&] { return !minimised() && !window_->inactive(); }));
    state_.installing.set(c.installing ? std::optional<std::string>("a") : std::nullopt);
    state_.running_game->set(c.game ? std::optional<std::string>("b") : std::nullopt);
    state_.close_quits = c.close_quits;
    state_.tray.set(c.tray == Tray::Missing ? nullptr
                                         : std::make_shared<TestTrayIcon>(c.tray == Tray::Shown));
    close();
    EXPECT_TRUE(place_written().has_value());  // saved before the decision either way
    if (c.after == After::Closed) {
      EXPECT_EQ(window_->window(), nullptr);
      continue;
    }
    ASSERT_NE(window_->window(), nullptr);
    GtkWidget* window = GTK_WIDGET(window_->window());
    if (c.after == After::Hidden) {
      EXPECT_FALSE(gtk_widget_get_visible(window));
    } else {
      EXPECT_TRUE(wait_for([&] { return minimised(); })) << "not minimised";
      EXPECT_TRUE(gtk_widget_get_visible(window));
    }
    EXPECT_TRUE(wait_for([&] { return window_->inactive(); }));
    EXPECT_FALSE(window_->current_place().has_value());  // nor is a hidden or minimised place kept
    window_->show();
    EXPECT_TRUE(wait_for([&] { return gtk_widget_get_visible(window) && !minimised(); }));
  }
}

TEST_F(MainWindowTest, RestoredPlaceIsTheOneReadBack) {
  window_->restore_place(WindowPlace{120, 90, 1000, 650});
  pump(400ms);
  auto place = window_->current_place();
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->width, 1000u);
  EXPECT_EQ(place->height, 650u);
}

// Events from any thread reach the page's event function with the name and payload as
// arguments: a payload that looks like script stays data.
TEST_F(MainWindowTest, EventsFromAWorkerThreadReachThePageAsArguments) {
  webkit_web_view_load_html(window_->view(),
                            "<script>window.__kvrEvent = (name, payload) => {"
                            " document.title = name + '|' + payload.text; };</script>",
                            "about:blank");
  for (int i = 0; i < 200 && webkit_web_view_is_loading(window_->view()); ++i) pump(10ms);
  pump(200ms);
  GtkDesktop desktop;
  desktop.set_window(window_.get());
  const std::string text = "'); document.title = 'spliced'; ('\"}";
  std::thread([&] { desktop.emit("install-done", {{"text", text}}); }).join();
  std::string title;
  for (int i = 0; i < 100 && title.empty(); ++i) {
    pump(20ms);
    const char* now = webkit_web_view_get_title(window_->view());
    if (now && *now) title = now;
  }
  EXPECT_EQ(title, "install-done|" + text);
}

// The window questions asked from a worker thread are answered on the main thread.
TEST_F(MainWindowTest, AWorkerThreadAsksTheMainThreadAboutTheWindow) {
  GtkDesktop desktop;
  desktop.set_window(window_.get());
  gtk_widget_hide(GTK_WIDGET(window_->window()));
  std::optional<bool> inactive;
  std::thread worker([&] { inactive = desktop.main_window_inactive(); });
  for (int i = 0; i < 100 && !inactive; ++i) pump(20ms);
  worker.join();
  EXPECT_EQ(inactive, std::optional<bool>(true));

  desktop.show_main_window();  // from the main thread: carried out at once
  pump();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
}

}  // namespace
}  // namespace kvr
