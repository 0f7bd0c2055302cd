// What the window tests share: a main loop turned by hand, and a main window over a plain web
// view with a state and data folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/shell/context.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/place_store.hpp"
#include "tests/core/api/temp_data_dir.hpp"

namespace kvr::test {

using namespace std::chrono_literals;

inline void pump(std::chrono::milliseconds time = 200ms) {
  auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(5ms);
  }
}

// Waits for the settings file to hold a window place (the store runs on a thread of its own).
inline std::optional<WindowPlace> place_written() {
  for (int i = 0; i < 100; ++i) {
    if (auto place = load_settings().window) return place;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Waits up to 5 s for the view's title to begin with `prefix`; the title, or "" on time-out.
inline std::string wait_title(WebKitWebView* view, std::string_view prefix) {
  for (int i = 0; i < 250; ++i) {
    pump(20ms);
    const char* title = webkit_web_view_get_title(view);
    if (title && std::string_view(title).starts_with(prefix)) return title;
  }
  return "";
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.icon_rgba.assign(4096, 0x80);
    window_ = std::make_unique<MainWindow>(state_, context_, places_,
                                           WEBKIT_WEB_VIEW(webkit_web_view_new()));
    gtk_widget_show_all(GTK_WIDGET(window_->window()));
    pump();
  }
  void TearDown() override {
    if (window_->window()) gtk_widget_destroy(GTK_WIDGET(window_->window()));
    pump(50ms);
    // The place writes that focus changes started hold the state: they end before it goes.
    places_.flush(5s);
  }
  void close() {
    gtk_window_close(window_->window());
    pump();
  }

  TempDataDir data_;
  AppState state_{App{}};
  AppContext context_;
  PlaceStore places_{state_};
  std::unique_ptr<MainWindow> window_;
};

// Waits up to `limit` for `done`, turning the main loop.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump(20ms);
  }
  return true;
}

}  // namespace kvr::test
