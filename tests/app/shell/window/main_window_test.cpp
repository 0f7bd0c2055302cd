// The main window's close policy and place keeping on a real GTK window (run in a virtual
// display, label "window").
#include "app/shell/main_window.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"
#include "app/shell/gtk_desktop.hpp"
#include "app/shell/page_scheme.hpp"
#include "app/shell/page_view.hpp"
#include "tests/core/api/temp_data_dir.hpp"

namespace kvr {
namespace {

using namespace std::chrono_literals;

void pump(std::chrono::milliseconds time = 200ms) {
  auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(5ms);
  }
}

// Waits for the settings file to hold a window place (the store runs on a thread of its own).
std::optional<WindowPlace> place_written() {
  for (int i = 0; i < 100; ++i) {
    if (auto place = load_settings().window) return place;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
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
  }
  void close() {
    gtk_window_close(window_->window());
    pump();
  }

  test::TempDataDir data_;
  AppState state_{App{}};
  AppContext context_;
  PlaceStore places_{state_};
  std::unique_ptr<MainWindow> window_;
};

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

std::string wait_title(WebKitWebView* view, std::string_view prefix) {
  for (int i = 0; i < 250; ++i) {
    pump(20ms);
    const char* title = webkit_web_view_get_title(view);
    if (title && std::string_view(title).starts_with(prefix)) return title;
  }
  return "";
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
  EXPECT_EQ(wait_title(view, "KVR Launcher"), "KVR Launcher");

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

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
