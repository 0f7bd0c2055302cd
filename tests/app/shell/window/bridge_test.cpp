// The bridge on a real web view: the page's messages answered, refused or unreadable, and
// refused from any frame but the page's own top one.
#include "app/shell/bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/gtk_desktop.hpp"
#include "app/shell/page_scheme.hpp"
#include "tests/app/shell/window/window_helpers.hpp"

namespace kvr {
namespace {

using test::MainWindowTest;
using test::pump;
using test::wait_title;
using namespace std::chrono_literals;

// Counts the page's requests to quit instead of quitting.
class ExitRecorder : public GtkDesktop {
 public:
  bool request_exit(int) override {
    ++exits;
    return true;
  }
  int exits = 0;
};

// Loads a page as if from `base` that posts `message` and puts the answer, behind `mark`, into
// its title: the late answer through the page's reply function, or the message's own refusal.
std::string answer_of(WebKitWebView* view, const char* base, const char* message, int mark) {
  std::string html = fmt::format(
      "<script>window.__kvrReply = (id, kind, text) => document.title ="
      " '{1}|' + (kind === 'value' ? 'ok:' : 'err:') + text;"
      "window.webkit.messageHandlers.kvr.postMessage({0}).catch("
      "e => document.title = '{1}|err:' + (e.message || e));</script>",
      message, mark);
  webkit_web_view_load_html(view, html.c_str(), base);
  std::string prefix = fmt::format("{}|", mark);
  std::string title = wait_title(view, prefix);
  return title.empty() ? "" : title.substr(prefix.size());
}

TEST_F(MainWindowTest, TheBridgeAnswersOnlyTheLaunchersOwnPage) {
  ExitRecorder desktop;
  desktop.set_window(window_.get());
  CommandHost host{state_, desktop};
  attach_bridge(window_->view(), host);
  const char* own = kPageAddress.data();
  const std::string foreign = "err:" + std::string(kForeignPageText);
  const std::string unreadable = "err:The launcher could not read this request.";
  struct Case {
    const char* base;
    const char* message;
    std::string title;
  };
  const Case cases[] = {
      {own, "{cmd: 'quit_app', args: {}, id: 'a', key: window.__kvrBridgeKey}", "ok:null"},
      {own, "{cmd: 'quit_app', id: 'a', key: window.__kvrBridgeKey}", "ok:null"},
      {own, "{cmd: 'no_such_command', args: {}, id: 'a', key: window.__kvrBridgeKey}",
       "err:Command no_such_command not found"},
      {own, "'get_product'", unreadable},
      {own, "{args: {}, id: 'a', key: window.__kvrBridgeKey}", unreadable},
      {own, "{cmd: 'quit_app', args: {}, key: window.__kvrBridgeKey}", unreadable},
      {own, "{cmd: 'quit_app', args: {}, id: 'a'}", foreign},
      {own, "{cmd: 'quit_app', args: {}, id: 'a', key: '0'.repeat(64)}", foreign},
      {own, "{cmd: 'quit_app', args: {}, id: 'a', key: window.__kvrBridgeKey + '0'}", foreign},
      {"https://kaverine.example/", "{cmd: 'quit_app', args: {}, id: 'a', key: 'x'}", foreign},
      {"about:blank", "{cmd: 'quit_app', args: {}, id: 'a'}", foreign},
  };
  int mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << " " << c.message);
    EXPECT_EQ(answer_of(window_->view(), c.base, c.message, ++mark), c.title);
  }
  // quit_app ran for the own page's two accepted calls only.
  EXPECT_EQ(desktop.exits, 2);

  // The secret goes to the launcher's own page only.
  webkit_web_view_load_html(
      window_->view(), "<script>document.title = 'key:' + typeof window.__kvrBridgeKey;</script>",
      "https://kaverine.example/");
  EXPECT_EQ(wait_title(window_->view(), "key:"), "key:undefined");
}

// Bytes that are not UTF-8 in a reply or an event (a setting read from disk, a path) reach the
// page as replacement characters: GLib would refuse the text, and the page would wait for good.
TEST_F(MainWindowTest, TextsThatAreNotUtf8StillReachThePage) {
  ExitRecorder desktop;
  desktop.set_window(window_.get());
  CommandHost host{state_, desktop};
  attach_bridge(window_->view(), host);
  state_.app.settings.last_game = "ember\xff-trail";
  const std::string reply =
      answer_of(window_->view(), kPageAddress.data(),
                "{cmd: 'get_view', args: {}, id: 'v', key: window.__kvrBridgeKey}", 1);
  EXPECT_NE(reply.find("\"lastGame\":\"ember\uFFFD-trail\""), std::string::npos) << reply;

  webkit_web_view_evaluate_javascript(
      window_->view(),
      "window.__kvrEvent = (name, payload) => document.title = 'event|' + name + ':' + payload.t;",
      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  pump(50ms);
  send_event(window_->view(), "install-error", "{\"t\":\"part\xc3 lost\"}");
  EXPECT_EQ(wait_title(window_->view(), "event|"), "event|install-error:part\uFFFD lost");
}

// A frame of another origin inside the launcher's own page, on a test page whose policy allows
// frames: it is not given the secret, cannot read the top frame's, and its messages are refused,
// while the top frame's own message is taken.
TEST_F(MainWindowTest, TheBridgeRefusesAFrameOfAnotherOrigin) {
  ExitRecorder desktop;
  desktop.set_window(window_.get());
  CommandHost host{state_, desktop};
  attach_bridge(window_->view(), host);
  const char* frame =
      "<script>"
      "const post = (m) => window.webkit.messageHandlers.kvr.postMessage(m).then("
      "  () => 'taken', e => 'refused:' + (e.message || e));"
      "let parent_key;"
      "try { parent_key = typeof window.parent.__kvrBridgeKey; } catch (e) { parent_key = "
      "'hidden'; }"
      "Promise.all([post({cmd: 'quit_app', args: {}, id: 'f1'}),"
      "             post({cmd: 'quit_app', args: {}, id: 'f2', key: window.__kvrBridgeKey})])"
      "  .then(answers => window.parent.postMessage({own: typeof window.__kvrBridgeKey,"
      "                                              parent: parent_key, answers}, '*'));"
      "</script>";
  gchar* escaped = g_uri_escape_string(frame, nullptr, FALSE);
  std::string frame_address = std::string("data:text/html,") + escaped;
  g_free(escaped);
  std::string html = fmt::format(
      "<script>let replies = 0; window.__kvrReply = () => {{ replies += 1; }};"
      "window.addEventListener('message', e => {{ if (!e.data.answers) return;"
      "  setTimeout(() => document.title = 'frame|' + JSON.stringify(e.data) + '|' + replies, 500);"
      "}});</script><iframe src=\"{}\"></iframe>",
      frame_address);
  webkit_web_view_load_html(window_->view(), html.c_str(), kPageAddress.data());
  const std::string refused = "refused:" + std::string(kForeignPageText);
  EXPECT_EQ(wait_title(window_->view(), "frame|"),
            fmt::format("frame|{{\"own\":\"undefined\",\"parent\":\"hidden\","
                        "\"answers\":[\"{0}\",\"{0}\"]}}|0",
                        refused));
  EXPECT_EQ(desktop.exits, 0);

  webkit_web_view_evaluate_javascript(
      window_->view(),
      "window.__kvrReply = (id, kind, text) => document.title = 'top|' + id + ':' + text;"
      "window.webkit.messageHandlers.kvr.postMessage("
      "  {cmd: 'quit_app', args: {}, id: 't1', key: window.__kvrBridgeKey});",
      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(wait_title(window_->view(), "top|"), "top|t1:null");
  EXPECT_EQ(desktop.exits, 1);
}

}  // namespace
}  // namespace kvr
