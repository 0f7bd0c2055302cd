// The main window's close policy and place keeping on a real GTK window, and the desktop
// services that reach it from other threads.
#include "app/shell/main_window.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/shell/gtk_desktop.hpp"
#include "tests/app/shell/window/window_helpers.hpp"

namespace kvr {
namespace {

using test::MainWindowTest;
using test::place_written;
using test::pump;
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

TEST_F(MainWindowTest, CloseWhileSomethingRunsHidesUnlessClosingQuits) {
  struct Case {
    bool installing, game, close_quits, closes;
  };
  for (const Case& c : {Case{true, false, false, false}, Case{false, true, false, false},
                        Case{true, false, true, true}, Case{false, true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.installing << c.game << c.close_quits);
    if (!window_->window()) SetUp();
    state_.installing.set(c.installing ? std::optional<std::string>("a") : std::nullopt);
    state_.running_game->set(c.game ? std::optional<std::string>("b") : std::nullopt);
    state_.close_quits = c.close_quits;
    close();
    EXPECT_EQ(window_->window() == nullptr, c.closes);
    EXPECT_TRUE(place_written().has_value());  // saved before the decision either way
    if (!c.closes) {
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
      EXPECT_TRUE(window_->inactive());
      EXPECT_FALSE(window_->current_place().has_value());  // a hidden window's place is not kept
      window_->show();
      pump();
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
    }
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
