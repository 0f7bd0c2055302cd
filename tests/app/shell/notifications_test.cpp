/*
 * Follows a notification from the page's notify_user command to a D-Bus service. The command goes
 * through dispatch_command to a desktop object that passes it to a real Notifier, which talks to a
 * stub service on a private bus. The stub records what it receives, and the tests wait for those
 * records because delivery isn't tied to the command's reply. The bus must exist before the stub
 * and the notifier, since it sets the session bus address.
 */
#include "app/shell/notifications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/command_layer.hpp"
#include "core/state/app_state.hpp"
#include "tests/app/shell/private_bus.hpp"
#include "tests/core/launch/scoped_env.hpp"
#include "tests/support/recording_desktop.hpp"

namespace kvr {
namespace {

using namespace std::chrono_literals;
using testing::BusPeer;
using testing::PrivateBus;

// The shell's notification road: the command layer's call reaches a real notifier.
class NotifyingDesktop : public test::RecordingDesktop {
 public:
  // Only a reference is kept, so the notifier must outlive this desktop; the tests declare it
  // first.
  explicit NotifyingDesktop(Notifier& notifier) : notifier_(notifier) {}
  void show_notification(const std::string& title, const std::string& body) override {
    notifier_.show(title, body);
  }

 private:
  Notifier& notifier_;
};

// Calls notify_user by name as the page does and returns its one reply.
std::string notify_user(const std::string& title, const std::string& body, Desktop& desktop) {
  AppState state{App{}};
  CommandHost host{state, desktop};
  std::string answer;
  // Both callbacks write into the local answer, which is returned right after the dispatch. The
  // tests therefore rely on the reply arriving before dispatch_command returns; otherwise the
  // answer would still be empty. An error is prefixed with "error " so that it can't pass for the
  // expected "null".
  const bool taken = dispatch_command(host, "notify_user", {{"title", title}, {"body", body}},
                                      {[&](const std::string& v) { answer = v; },
                                       [&](const std::string& e) { answer = "error " + e; }});
  EXPECT_TRUE(taken);
  return answer;
}

// The argument types must agree with the format string that unpacks Notify in the stub and with
// the "(^as)" and "(u)" replies, so change them together.
constexpr const char* kInterface = R"(<interface name='org.freedesktop.Notifications'>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='Notify'>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>
    <arg type='u' direction='out'/>
  </method>
</interface>)";

struct Shown {
  std::string app_name;
  guint32 replaces_id;
  std::string summary;
  std::string body;
};

// The desktop's notification service as far as the launcher uses it; records every Notify.
class StubNotificationServer {
 public:
  // The markup flag decides whether the service lists "body-markup" among its capabilities. The
  // handler treats a method other than GetCapabilities as Notify, which holds because the
  // interface declares just these two.
  explicit StubNotificationServer(bool markup) {
    peer_.serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kInterface,
                [this, markup](const char*, const char* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation) {
                  if (std::string_view(method) == "GetCapabilities") {
                    // The "^as" format reads the array up to its null entry, so both lists must
                    // end with nullptr.
                    const gchar* with[] = {"body", "body-markup", nullptr};
                    const gchar* without[] = {"body", nullptr};
                    g_dbus_method_invocation_return_value(
                        invocation, g_variant_new("(^as)", markup ? with : without));
                    return;
                  }
                  const gchar *app, *icon, *summary, *body;
                  guint32 replaces = 0;
                  // The "&s" pointers borrow from parameters and aren't freed here; Shown copies
                  // them into strings. The null targets skip the actions, hints and timeout.
                  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon,
                                &summary, &body, nullptr, nullptr, nullptr);
                  // wait_for blocks the test's thread without turning a loop, so calls arrive on
                  // another thread and the list needs the lock.
                  std::lock_guard lock(mutex_);
                  shown_.push_back({app, replaces, summary, body});
                  // The id is the count after adding the record, so the first notification gets 1
                  // and the second 2, never 0.
                  g_dbus_method_invocation_return_value(
                      invocation, g_variant_new("(u)", static_cast<guint32>(shown_.size())));
                  changed_.notify_all();
                });
  }

  // Returns a copy taken under the lock. After ten seconds it returns whatever has arrived,
  // possibly fewer than count, so callers check the size before they index.
  std::vector<Shown> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return shown_.size() >= count; });
    return shown_;
  }

 private:
  BusPeer peer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
};

// Text that already looks escaped is escaped again: "&amp;" becomes "&amp;amp;", so the reader
// sees exactly what was passed in. Quotes stay as they are.
TEST(BodyMarkup, OnlyTheThreeMarkupCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Open the launcher to play.", "Open the launcher to play."},
      {"Tom & Jerry <Deluxe> is ready", "Tom &amp; Jerry &lt;Deluxe&gt; is ready"},
      {"&amp; \"quoted\" 'x'", "&amp;amp; \"quoted\" 'x'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_body_markup(in), out) << in;
}

TEST(Notifier, TwoNotifyUserCallsGiveTwoNotificationsThatReplaceNothing) {
  // Locals are destroyed in reverse order, so the notifier and the stub leave the bus before its
  // daemon is stopped.
  PrivateBus bus;
  StubNotificationServer server(/*markup=*/false);
  Notifier notifier("KVR Launcher");
  NotifyingDesktop desktop(notifier);

  EXPECT_EQ(notify_user("KVR Launcher", "A new version is ready.", desktop), "null");
  EXPECT_EQ(notify_user("", "", desktop), "null");

  const auto shown = server.wait_for(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_name, "KVR Launcher");
  EXPECT_EQ(shown[0].summary, "KVR Launcher");
  EXPECT_EQ(shown[0].body, "A new version is ready.");
  EXPECT_EQ(shown[1].summary, "");
  EXPECT_EQ(shown[1].body, "");
  // In the notification protocol a replaces_id of 0 asks for a new notification; another id would
  // overwrite an earlier one.
  for (const Shown& s : shown) EXPECT_EQ(s.replaces_id, 0u);
}

TEST(Notifier, BodyIsEscapedOnlyForAServiceThatReadsMarkup) {
  for (const bool markup : {true, false}) {
    // Each round gets its own bus, stub and notifier, so capabilities learned in the first round
    // can't carry over into the second.
    PrivateBus bus;
    StubNotificationServer server(markup);
    Notifier notifier("KVR Launcher");
    notifier.show("Tom & Jerry <Deluxe> is ready", "Tom & Jerry <Deluxe> checked out");
    const auto shown = server.wait_for(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Tom & Jerry <Deluxe> is ready");  // the summary is never markup
    EXPECT_EQ(shown[0].body, markup ? "Tom &amp; Jerry &lt;Deluxe&gt; checked out"
                                    : "Tom & Jerry <Deluxe> checked out");
  }
}

// The bus runs but nobody owns the notification name. Both commands together must finish within
// 200 ms, so showing can't block on a service that never answers, and "null" doesn't mean that
// anything was displayed.
TEST(Notifier, WithoutAServiceTheCommandStillAnswersAtOnce) {
  PrivateBus bus;
  Notifier notifier("KVR Launcher");
  NotifyingDesktop desktop(notifier);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(notify_user("KVR Launcher", "ready", desktop), "null");
  EXPECT_EQ(notify_user("KVR Launcher", "again", desktop), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

// There are no expectations: the test passes if neither show nor the notifier's destructor throws
// or crashes. The body also carries a byte that isn't valid UTF-8. The inner block ends the
// notifier while the unreachable address is still set.
TEST(Notifier, WithoutABusNothingIsShownAndNothingFails) {
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvr-no-bus");
  {
    Notifier notifier("KVR Launcher");
    notifier.show("title", "body\xff not text");
  }
}

}  // namespace
}  // namespace kvr
