// The tray as a StatusNotifierItem on a private session bus, seen from a watcher and a tray of the
// test's own: registration, the item's properties and tooltip, its clicks and its menu.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/session_bus.hpp"
#include "app/shell/tray.hpp"
#include "core/product/product.hpp"
#include "tests/app/shell/private_bus.hpp"
#include "tests/support/recording_desktop.hpp"

namespace kvr {
namespace {

using test::RecordingDesktop;
using testing::BusPeer;
using testing::PrivateBus;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
constexpr const char* kWatcherXml = R"xml(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
</interface>)xml";

// Runs the main loop, where the item answers, until `done` or `limit` has passed. The context
// stays this thread's throughout, so work that other threads hand it runs here.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  g_main_context_acquire(nullptr);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    met = done();
  }
  g_main_context_release(nullptr);
  return met;
}

// A watcher of the test's own: records the service each registration names, and its sender.
class TestWatcher {
 public:
  TestWatcher() {
    peer_.serve(
        kWatcherName, "/StatusNotifierWatcher", kWatcherXml,
        [this](const char* sender, const char*, GVariant* args, GDBusMethodInvocation* invocation) {
          const gchar* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          {
            std::lock_guard lock(mutex_);
            registrations_.push_back({service, sender});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        });
  }
  struct Registration {
    std::string service;
    std::string sender;
  };
  std::vector<Registration> registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }

 private:
  std::mutex mutex_;
  std::vector<Registration> registrations_;
  BusPeer peer_;  // last: it stops calling before the fields above go
};

// The icon of the tests: each pixel R=1 G=2 B=3 A=4, so the byte order on the bus shows.
std::vector<uint8_t> test_icon() {
  std::vector<uint8_t> icon;
  for (int i = 0; i < kTrayIconSize * kTrayIconSize; ++i) icon.insert(icon.end(), {1, 2, 3, 4});
  return icon;
}

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    tray_ = connect_session_bus(&error);
    ASSERT_NE(tray_, nullptr) << (error ? error->message : "");
  }
  void TearDown() override {
    g_dbus_connection_close_sync(tray_, nullptr, nullptr);
    g_object_unref(tray_);
  }

  // Builds the tray and waits for the watcher to hear of the item; its service, or empty.
  std::string build_and_register() {
    build_tray(state_, desktop_, product(), icon_);
    EXPECT_TRUE(state_.tray.get()) << "no item was built";
    if (!pump_until([&] { return !watcher_->registrations().empty(); })) return {};
    service_ = watcher_->registrations().back().service;
    // The menu library exports the menu once its own bus request is answered, which may come
    // after the item is registered: a tray host then reads the menu when it is told of it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string error;
    do {
      error.clear();
      if (GVariant* reply =
              call("/MenuBar", kMenu, "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error)) {
        g_variant_unref(reply);
        return service_;
      }
      pump_until([] { return false; }, std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "the menu was never exported: " << error;
    return service_;
  }

  // One call from the tray's side, the main loop running until its answer; null on an error,
  // whose text goes to `error_text`.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 std::string* error_text = nullptr) {
    struct Result {
      bool done = false;
      GVariant* value = nullptr;
      std::string error;
    } result;
    g_dbus_connection_call(
        tray_, service_.c_str(), path.c_str(), interface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          if (error) {
            r->error = error->message;
            g_error_free(error);
          }
          r->done = true;
        },
        &result);
    EXPECT_TRUE(pump_until([&] { return result.done; })) << method << " had no answer";
    if (error_text) *error_text = result.error;
    EXPECT_TRUE(result.value || error_text) << method << ": " << result.error;
    return result.value;
  }
  // One property of the item, unpacked from its variant.
  GVariant* item_property(const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItem, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string tooltip_text() {
    GVariant* tip = item_property("ToolTip");
    if (!tip) return "(none)";
    const gchar* text = nullptr;
    g_variant_get(tip, "(&sa(iiay)&s&s)", nullptr, nullptr, &text, nullptr);
    std::string out = text;
    g_variant_unref(tip);
    return out;
  }

  struct MenuItem {
    int id;
    std::string label;
    bool enabled;
    bool operator==(const MenuItem&) const = default;
  };
  // The menu's entries as the tray reads them: "enabled" left out means enabled.
  std::vector<MenuItem> menu_items() {
    GVariant* reply = call("/MenuBar", kMenu, "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuItem> items;
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuItem item{0, "", true};
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
      items.push_back(item);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }
  void click_menu(int id) {
    GVariant* reply = call("/MenuBar", kMenu, "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }
  void call_item(const char* method, GVariant* args) {
    if (GVariant* reply = call("/StatusNotifierItem", kItem, method, args)) g_variant_unref(reply);
  }

  // What the desktop was asked, in order, as "name" or "emit event".
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& c : desktop_.calls()) {
      out.push_back(c.name == "emit" ? "emit " + c.value[0].get<std::string>() : c.name);
    }
    return out;
  }

  // update_tray_status from a worker thread, as the install job calls it.
  void update_from_worker(bool paused) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      update_tray_status(state_, product().launcher_name, paused);
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
  }

  PrivateBus bus_;
  std::unique_ptr<TestWatcher> watcher_ = std::make_unique<TestWatcher>();
  GDBusConnection* tray_ = nullptr;
  std::vector<uint8_t> icon_ = test_icon();
  AppState state_{App{}};
  RecordingDesktop desktop_;
  std::string service_;
};

TEST_F(StatusNotifierTest, RegistersUnderItsOwnNameAndServesItsProperties) {
  service_ = build_and_register();
  ASSERT_EQ(service_, fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()));
  // The name belongs to the connection that registered it.
  GVariant* owner = g_dbus_connection_call_sync(
      tray_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", service_.c_str()), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  const gchar* owner_name = nullptr;
  g_variant_get(owner, "(&s)", &owner_name);
  EXPECT_EQ(owner_name, watcher_->registrations().back().sender);
  g_variant_unref(owner);

  const struct {
    const char* name;
    std::string value;  // the property in GVariant's text form
  } cases[] = {
      {"Category", "'ApplicationStatus'"},
      {"Id", fmt::format("'{}'", product().ids.bundle_identifier)},
      {"Title", fmt::format("'{}'", product().launcher_name)},
      {"Status", "'Active'"},
      {"ItemIsMenu", "false"},
      {"Menu", "objectpath '/MenuBar'"},
      {"ToolTip", fmt::format("('', @a(iiay) [], '{}', '')", product().launcher_name)},
  };
  for (const auto& c : cases) {
    GVariant* value = item_property(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    gchar* text = g_variant_print(value, TRUE);
    EXPECT_EQ(text, c.value) << c.name;
    g_free(text);
    g_variant_unref(value);
  }

  // The pixels: one 32 by 32 image, each pixel's bytes A, R, G, B.
  GVariant* pixmaps = item_property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, kTrayIconSize);
  EXPECT_EQ(height, kTrayIconSize);
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  ASSERT_EQ(size, icon_.size());
  EXPECT_EQ(std::vector<uint8_t>(data, data + 8), (std::vector<uint8_t>{4, 1, 2, 3, 4, 1, 2, 3}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  std::string error;
  EXPECT_EQ(call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kItem, "WindowTitle"), &error),
            nullptr);
  EXPECT_NE(error, "");
}

TEST_F(StatusNotifierTest, OnlyThePrimaryClickShowsTheWindow) {
  service_ = build_and_register();
  ASSERT_FALSE(service_.empty());
  call_item("SecondaryActivate", g_variant_new("(ii)", 10, 10));
  call_item("Scroll", g_variant_new("(is)", 120, "vertical"));
  call_item("ContextMenu", g_variant_new("(ii)", 10, 10));
  EXPECT_EQ(asked(), std::vector<std::string>{});
  call_item("Activate", g_variant_new("(ii)", 10, 10));
  EXPECT_EQ(asked(), std::vector<std::string>{"show_main_window"});
}

TEST_F(StatusNotifierTest, TooltipAndPauseItemFollowTheInstallAndEachChangeIsAnnounced) {
  service_ = build_and_register();
  ASSERT_FALSE(service_.empty());
  int announced = 0;
  const guint subscription = g_dbus_connection_signal_subscribe(
      tray_, service_.c_str(), kItem, "NewToolTip", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer count) { ++*static_cast<int*>(count); },
      &announced, nullptr);

  const std::string launcher = product().launcher_name;
  const std::vector<MenuItem> idle = {
      {1, "Open", true}, {2, "No download running", false}, {3, "Quit", true}};
  EXPECT_EQ(menu_items(), idle);
  const struct {
    const char* what;
    std::optional<std::string> installing;
    bool paused;
    std::string tooltip;
    std::string pause_item;
  } steps[] = {
      {"start", "Ember", false, launcher + " \u2014 Installing Ember", "Pause Ember"},
      {"pause", "Ember", true, launcher + " \u2014 Ember paused", "Resume Ember"},
      {"resume", "Ember", false, launcher + " \u2014 Installing Ember", "Pause Ember"},
      {"end", std::nullopt, false, launcher, "No download running"},
  };
  // The entry keeps its number while it names the same game, and takes a new one for each
  // other game (none counts as one): a tray that sends a choice of the entry it drew earlier
  // reaches no entry.
  int number = 2;
  std::optional<std::string> named;
  for (const auto& step : steps) {
    const int before = announced;
    state_.installing_name.set(step.installing);
    update_from_worker(step.paused);
    EXPECT_TRUE(pump_until([&] { return announced > before; })) << step.what;
    EXPECT_EQ(announced, before + 1) << step.what;
    EXPECT_EQ(tooltip_text(), step.tooltip) << step.what;
    const std::vector<MenuItem> items = menu_items();
    ASSERT_EQ(items.size(), 3u) << step.what;
    EXPECT_EQ(items[1].label, step.pause_item) << step.what;
    EXPECT_EQ(items[1].enabled, step.installing.has_value()) << step.what;
    if (step.installing == named) {
      EXPECT_EQ(items[1].id, number) << step.what;
    } else {
      EXPECT_GT(items[1].id, std::max(number, 3)) << step.what;
    }
    number = items[1].id;
    named = step.installing;
    EXPECT_EQ(items[0], (MenuItem{1, "Open", true})) << step.what;
    EXPECT_EQ(items[2], (MenuItem{3, "Quit", true})) << step.what;
  }
  // The same tooltip again is no change and is not announced.
  const int before = announced;
  update_from_worker(false);
  EXPECT_FALSE(pump_until([&] { return announced > before; }, std::chrono::milliseconds(300)));
  g_dbus_connection_signal_unsubscribe(tray_, subscription);
}

TEST_F(StatusNotifierTest, EachMenuEntryReachesTheMenuHandler) {
  service_ = build_and_register();
  ASSERT_FALSE(service_.empty());
  // Idle: "open" shows the window, the disabled "pause" does nothing, "quit" ends at once.
  click_menu(1);
  ASSERT_TRUE(pump_until([&] { return asked().size() == 1; }));
  click_menu(2);
  click_menu(3);
  ASSERT_TRUE(pump_until([&] { return asked().size() == 2; }));
  EXPECT_EQ(asked(), (std::vector<std::string>{"show_main_window", "request_exit"}));
  EXPECT_EQ(desktop_.calls_of("request_exit"), std::vector<json::Value>{0});

  // During an install: "pause" asks the page, "quit" asks the page to confirm.
  state_.installing.set("ember");
  state_.installing_name.set("Ember");
  update_from_worker(false);
  click_menu(menu_items()[1].id);
  click_menu(3);
  ASSERT_TRUE(pump_until([&] { return asked().size() == 5; }));
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"show_main_window", "request_exit", "emit tray-pause",
                                      "emit confirm-quit", "show_main_window"}));
  std::string error;
  EXPECT_EQ(call("/MenuBar", kMenu, "Event",
                 g_variant_new("(isvu)", 9, "clicked", g_variant_new_int32(0), 0u), &error),
            nullptr);
  EXPECT_NE(error, "") << "an unknown entry was accepted";
}

// "Pause Pocket Hello" chosen in a menu the tray drew before the queue moved on to Vornhale:
// nothing is paused. The entry that names Vornhale pauses it.
TEST_F(StatusNotifierTest, AChoiceOfTheEntryDrawnForTheGameBeforeDoesNothing) {
  service_ = build_and_register();
  ASSERT_FALSE(service_.empty());
  const auto start = [&](const char* id, const char* name) {
    state_.installing.set(id);
    state_.installing_name.set(name);
    update_from_worker(false);
  };
  start("pocket-hello", "Pocket Hello");
  const MenuItem drawn = menu_items()[1];
  ASSERT_EQ(drawn.label, "Pause Pocket Hello");
  // Pocket Hello ends and the page starts the next game in its queue.
  state_.installing.set(std::nullopt);
  state_.installing_name.set(std::nullopt);
  update_from_worker(false);
  start("vornhale", "Vornhale");
  std::string error;
  GVariant* reply =
      call("/MenuBar", kMenu, "Event",
           g_variant_new("(isvu)", drawn.id, "clicked", g_variant_new_int32(0), 0u), &error);
  if (reply) g_variant_unref(reply);
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(asked(), std::vector<std::string>{});

  const MenuItem now = menu_items()[1];
  EXPECT_EQ(now.label, "Pause Vornhale");
  click_menu(now.id);
  ASSERT_TRUE(pump_until([&] { return !asked().empty(); }));
  EXPECT_EQ(asked(), std::vector<std::string>{"emit tray-pause"});
}

// The item counts as shown while a watcher holds its registration: not once the watcher has
// gone, and again once the next watcher has taken it.
TEST_F(StatusNotifierTest, RegistersAgainWithAWatcherThatComesBack) {
  service_ = build_and_register();
  ASSERT_FALSE(service_.empty());
  EXPECT_TRUE(pump_until([&] { return tray_icon_shown(state_); }));
  watcher_.reset();
  EXPECT_TRUE(pump_until([&] { return !tray_icon_shown(state_); }));
  watcher_ = std::make_unique<TestWatcher>();
  ASSERT_TRUE(pump_until([&] { return !watcher_->registrations().empty(); }));
  EXPECT_EQ(watcher_->registrations()[0].service, service_);
  EXPECT_TRUE(pump_until([&] { return tray_icon_shown(state_); }));
}

TEST(TrayIcon, OnlyTheReleaseOfALeftClickShowsTheWindow) {
  using K = TrayIconEventKind;
  using B = MouseButton;
  using S = ButtonState;
  const struct {
    TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    RecordingDesktop desktop;
    on_tray_icon(desktop, c.event);
    EXPECT_EQ(desktop.calls_of("show_main_window").size(), c.shows ? 1u : 0u)
        << int(c.event.kind) << " " << int(c.event.button) << " " << int(c.event.state);
  }
}

}  // namespace
}  // namespace kvr
