// The page the launcher carries, in the launcher's own web view.
#include "app/shell/page_view.hpp"

#include <gtest/gtest.h>

#include "app/shell/gtk_desktop.hpp"
#include "app/shell/page_scheme.hpp"
#include "tests/app/shell/window/window_helpers.hpp"

namespace kvr {
namespace {

using test::pump;
using test::wait_title;
using namespace std::chrono_literals;

// Records the addresses the page asks the desktop to open.
class LinkRecorder : public GtkDesktop {
 public:
  void open_url(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

void run_script(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The page the launcher carries, in the launcher's own view: served over the launcher's scheme
// under its policy, kept on its origin, without new windows.
TEST(PageView, KeepsThePageOnItsOriginUnderItsPolicy) {
  test::TempDataDir data;
  AppState state{App{}};
  AppContext context = generate_context();
  PlaceStore places{state};
  LinkRecorder desktop;
  MainWindow window(state, context, places, create_page_view(context, desktop));
  desktop.set_window(&window);
  WebKitWebView* view = window.view();
  window.show_first(kPageAddress.data());
  for (int i = 0; i < 250 && webkit_web_view_is_loading(view); ++i) pump(20ms);
  ASSERT_FALSE(webkit_web_view_is_loading(view));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), std::string(kPageAddress));

  run_script(view,
             "document.addEventListener('securitypolicyviolation',"
             " e => document.title = 'blocked:' + e.violatedDirective);"
             "const s = document.createElement('script');"
             "s.src = 'https://elsewhere.example/x.js'; document.head.append(s);");
  EXPECT_TRUE(wait_title(view, "blocked:").starts_with("blocked:script-src"));

  // No frames, not even of the page's own origin.
  run_script(view,
             "document.title = 'frame';"
             "const f = document.createElement('iframe');"
             "f.src = 'kvr-app://localhost/index.html'; document.body.append(f);");
  EXPECT_EQ(wait_title(view, "blocked:"), "blocked:frame-src");

  run_script(view,
             "document.title = 'opened:' + (window.open('https://elsewhere.example/') === null);");
  EXPECT_EQ(wait_title(view, "opened:"), "opened:true");

  run_script(view, "location.href = 'about:blank';");
  pump(500ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), std::string(kPageAddress));
  EXPECT_TRUE(desktop.opened.empty());  // neither was a click the player made
  gtk_widget_destroy(GTK_WIDGET(window.window()));
  pump(50ms);
}

}  // namespace
}  // namespace kvr
