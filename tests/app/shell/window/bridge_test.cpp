// The bridge on a real web view: the page's messages answered, refused or unreadable.
#include "app/shell/bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/gtk_desktop.hpp"
#include "tests/app/shell/window/window_helpers.hpp"

namespace kvr {
namespace {

using test::MainWindowTest;
using test::pump;
using namespace std::chrono_literals;

// Loads a page as if from `base` that posts `message` and puts the answer, behind `mark`, into
// its title; returns the answer.
std::string answer_of(WebKitWebView* view, const char* base, const char* message, int mark) {
  std::string html = fmt::format(
      "<script>window.webkit.messageHandlers.kvr.postMessage({0}).then("
      "v => document.title = '{1}|ok:' + JSON.stringify(v),"
      "e => document.title = '{1}|err:' + (e.message || e));</script>",
      message, mark);
  webkit_web_view_load_html(view, html.c_str(), base);
  std::string prefix = fmt::format("{}|", mark);
  for (int i = 0; i < 250; ++i) {
    pump(20ms);
    const char* title = webkit_web_view_get_title(view);
    if (title && std::string_view(title).starts_with(prefix)) return title + prefix.size();
  }
  return "";
}

TEST_F(MainWindowTest, TheBridgeAnswersOnlyTheLaunchersOwnPage) {
  GtkDesktop desktop;
  desktop.set_window(window_.get());
  CommandHost host{state_, desktop};
  attach_bridge(window_->view(), host);
  const char* own = "kvr-app://localhost/index.html";
  struct Case {
    const char* base;
    const char* message;
    std::string title;
  };
  const Case cases[] = {
      {own, "{cmd: 'quit_app', args: {}}", "ok:null"},
      {own, "{cmd: 'no_such_command', args: {}}", "err:Command no_such_command not found"},
      {own, "'get_product'", "err:The launcher could not read this request."},
      {own, "{args: {}}", "err:The launcher could not read this request."},
      {"https://kaverine.example/", "{cmd: 'quit_app', args: {}}",
       "err:" + std::string(kForeignPageText)},
      {"about:blank", "{cmd: 'quit_app', args: {}}", "err:" + std::string(kForeignPageText)},
  };
  int mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << " " << c.message);
    EXPECT_EQ(answer_of(window_->view(), c.base, c.message, ++mark), c.title);
  }
  // quit_app was answered once, from the own page only.
  EXPECT_EQ(desktop.exit_code(), 0);
}

}  // namespace
}  // namespace kvr
