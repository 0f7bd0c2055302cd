/*
 * Checks that the tray's texts, status changes and menu choices follow the state held in AppState.
 * Status updates run first against recording parts, so that the order of the changes and the
 * thread that made them can be compared exactly. The menu choices are read back as the calls a
 * recording desktop received. The last group builds the real tray on a private bus with an X11
 * tray of the test's own, and fails on GTK or GDK complaints as well as on wrong state.
 */
#include "app/shell/tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/app/shell/private_bus.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/support/recording_desktop.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with names in the headers above.
#include "tests/app/shell/xembed_tray.hpp"

namespace kvr {
namespace {

using test::RecordingDesktop;

constexpr const char* kLauncher = "Game Launcher";

// The paused flag counts only while a name is installing: the first two rows differ in it alone
// and expect the same texts.
TEST(TrayTexts, FollowTheInstallingGameAndThePausedState) {
  struct Case {
    std::optional<std::string> installing;
    bool paused;
    TrayTexts expected;
  };
  const Case cases[] = {
      {std::nullopt, false, {"No download running", false, "Game Launcher"}},
      {std::nullopt, true, {"No download running", false, "Game Launcher"}},
      {"Ember", false, {"Pause Ember", true, "Game Launcher \u2014 Installing Ember"}},
      {"Ember", true, {"Resume Ember", true, "Game Launcher \u2014 Ember paused"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_texts(kLauncher, c.installing, c.paused), c.expected)
        << c.installing.value_or("-") << " paused=" << c.paused;
  }
}

// Tray parts that record each change and the thread that made it.
struct Changes {
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  // Both lists grow under one lock, so threads[i] is the thread that made log[i].
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    threads.push_back(std::this_thread::get_id());
  }
};
class RecordingItem : public TrayPauseItem {
 public:
  explicit RecordingItem(Changes& c) : c_(c) {}
  void set(const std::string& text, bool enabled, const std::optional<std::string>& game) override {
    c_.add(text + (enabled ? " [on]" : " [off]") + (game ? " for " + *game : ""));
  }

 private:
  Changes& c_;
};
class RecordingIcon : public TrayIcon {
 public:
  explicit RecordingIcon(Changes& c) : c_(c) {}
  void set_tooltip(const std::string& text) override { c_.add("tip " + text); }
  bool shown() const override { return true; }

 private:
  Changes& c_;
};

class TrayStatusTest : public ::testing::Test {
 protected:
  TrayStatusTest() {
    // The members all exist once the constructor body runs, so the parts can take a reference to
    // changes_ although it is declared after state_.
    store_tray(state_, std::make_shared<RecordingItem>(changes_),
               std::make_shared<RecordingIcon>(changes_));
  }
  // Runs `fn` on a worker started once this thread runs the main loop, until `fn` is done.
  void from_worker(const std::function<void()>& fn) {
    // Run lives on this stack frame, and both callbacks and the worker point into it. That holds
    // because the function does not return before the loop has quit and the worker is joined.
    struct Run {
      const std::function<void()>* fn;
      GMainLoop* loop;
      std::thread worker;
    } run{&fn, g_main_loop_new(nullptr, FALSE), {}};
    // Starting the worker from an idle source means the loop already runs, and this thread owns
    // the default context, before fn makes its first call.
    g_idle_add(
        [](gpointer data) {
          auto* r = static_cast<Run*>(data);
          r->worker = std::thread([r] {
            (*r->fn)();
            // Queued only after fn has returned, so the loop keeps serving whatever fn hands to
            // the main thread.
            g_idle_add(
                [](gpointer l) {
                  g_main_loop_quit(static_cast<GMainLoop*>(l));
                  return G_SOURCE_REMOVE;
                },
                r->loop);
          });
          // The source must run once: a second run would assign over a thread that is still
          // joinable, which terminates the process.
          return G_SOURCE_REMOVE;
        },
        &run);
    g_main_loop_run(run.loop);
    // The loop can quit while the worker is still leaving its lambda. The join waits for that, and
    // destroying run with a joinable thread would terminate the process.
    run.worker.join();
    g_main_loop_unref(run.loop);
  }

  AppState state_{App{}};
  Changes changes_;
};

TEST_F(TrayStatusTest, WorkerCallsChangeTheTrayOnTheMainThreadBeforeReturning) {
  const auto main_id = std::this_thread::get_id();
  from_worker([&] {
    state_.installing_name.set("Ember");
    update_tray_status(state_, kLauncher, false);
    // Both changes are made by the time the call returns.
    std::lock_guard lock(changes_.mutex);
    // One entry for the item and one for the tooltip. Counting inside the worker tells a finished
    // change from one merely queued, which could still land before from_worker returns.
    EXPECT_EQ(changes_.log.size(), 2u);
  });
  // The installing name is still set from the first worker, so only the paused flag changes here.
  from_worker([&] { update_tray_status(state_, kLauncher, true); });
  from_worker([&] {
    state_.installing_name.set(std::nullopt);
    update_tray_status(state_, kLauncher, false);
  });
  // No lock is needed now, as the workers are joined. Three updates of two entries each give six,
  // with the item before the tooltip each time.
  EXPECT_EQ(changes_.log,
            (std::vector<std::string>{
                "Pause Ember [on] for Ember", "tip Game Launcher \u2014 Installing Ember",
                "Resume Ember [on] for Ember", "tip Game Launcher \u2014 Ember paused",
                "No download running [off]", "tip Game Launcher"}));
  for (const auto& id : changes_.threads) EXPECT_EQ(id, main_id);
}

TEST_F(TrayStatusTest, MainThreadCallIsAppliedAtOnceWithoutTheLoopRunning) {
  // Makes this thread the owner of the default context, as a running loop would, but nothing
  // iterates it. A change left in the queue would therefore be missing from the log below.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  state_.installing_name.set("Ember");
  update_tray_status(state_, kLauncher, false);
  g_main_context_release(g_main_context_default());
  EXPECT_EQ(changes_.log, (std::vector<std::string>{"Pause Ember [on] for Ember",
                                                    "tip Game Launcher \u2014 Installing Ember"}));
}

TEST(TrayStatus, WithoutTrayPartsNothingHappens) {
  AppState state{App{}};
  state.installing_name.set("Ember");
  // No loop runs here, so a call that queued its change and waited for it would never return.
  update_tray_status(state, kLauncher, false);  // returns, touching nothing
  store_tray(state, nullptr, nullptr);
  EXPECT_FALSE(state.tray.get());
}

TEST(TrayMenu, ChoicesByWhatRuns) {
  struct Case {
    const char* what;
    std::string id;
    bool installing;  // Ember's download runs
    bool running;
    std::optional<std::string> named;  // the game the chosen item named
    // The desktop calls in order, as recorded: name and arguments.
    std::vector<std::pair<std::string, json::Value>> calls;
  };
  // In the confirm-quit payload, busy stands for a running download and running for a running
  // game. If either is true, the page is asked first, then the window is shown, and no exit is
  // requested.
  const json::Value busy_game = {{"busy", true}, {"running", true}};
  const Case cases[] = {
      {"quit with nothing running ends at once", "quit", false, false, {}, {{"request_exit", 0}}},
      {"quit while a game runs asks the page and shows the window",
       "quit",
       false,
       true,
       {},
       {{"emit", {"confirm-quit", {{"busy", false}, {"running", true}}}},
        {"show_main_window", nullptr}}},
      {"quit while a download runs asks the page",
       "quit",
       true,
       false,
       {},
       {{"emit", {"confirm-quit", {{"busy", true}, {"running", false}}}},
        {"show_main_window", nullptr}}},
      {"quit while both run asks the page",
       "quit",
       true,
       true,
       {},
       {{"emit", {"confirm-quit", busy_game}}, {"show_main_window", nullptr}}},
      {"pause of the game whose download runs tells the page",
       "pause",
       true,
       false,
       "Ember",
       {{"emit", {"tray-pause", nullptr}}}},
      {"pause of the game before it, as the queue moved on, does nothing",
       "pause",
       true,
       false,
       "Pocket Hello",
       {}},
      {"pause from an item that named no game does nothing", "pause", true, false, {}, {}},
      {"stale pause after the download ended does nothing", "pause", false, true, "Ember", {}},
      {"open shows the window", "open", false, false, {}, {{"show_main_window", nullptr}}},
      {"an unknown id does nothing", "close", true, true, "Ember", {}},
  };
  for (const Case& c : cases) {
    // A fresh state and desktop for each row keep one row's calls and names out of the next.
    AppState state{App{}};
    if (c.installing) {
      // The id and the shown name are separate values; the pause rows pass the name, "Ember".
      state.installing.set("ember");
      state.installing_name.set("Ember");
    }
    if (c.running) state.running_game->set("ash");
    RecordingDesktop desktop;
    on_tray_menu(state, desktop, c.id, c.named);
    std::vector<std::pair<std::string, json::Value>> got;
    for (const auto& call : desktop.calls()) got.emplace_back(call.name, call.value);
    // The comparison is exact, so an extra call or a different order fails too, and a row with an
    // empty list demands that the desktop was not called at all.
    EXPECT_EQ(got, c.calls) << c.what;
  }
}

TEST(TrayMenu, QuitThatTheLoopCannotTakeEndsTheProcessWithZero) {
  testing::TempDir dir;  // the log line of the failed request goes here
  testing::ScopedDataDir data(dir.path());
  AppState state{App{}};
  RecordingDesktop desktop;
  // The desktop now refuses request_exit, so the menu handler has to end the process itself.
  // EXPECT_EXIT runs it in a child process, which leaves the test program alive.
  desktop.exit_accepted = false;
  EXPECT_EXIT(on_tray_menu(state, desktop, "quit"), ::testing::ExitedWithCode(0), "");
}

// Counts what GTK and GDK say is wrong (criticals and warnings) while it lives.
class ToolkitComplaints {
 public:
  // The handlers keep a pointer to this object, so it must stay at one address until the
  // destructor removes them.
  ToolkitComplaints() {
    for (const char* domain : kDomains) {
      ids_.push_back(g_log_set_handler(
          domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
          [](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
            static_cast<ToolkitComplaints*>(self)->said_.push_back(std::string(domain) + ": " +
                                                                   message);
          },
          this));
    }
  }
  ~ToolkitComplaints() {
    // A handler is removed by its domain and id together; ids_ was filled in the order of
    // kDomains, so the same index fits both.
    for (size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  const std::vector<std::string>& said() const { return said_; }

 private:
  static constexpr const char* kDomains[] = {"Gdk", "Gtk"};
  std::vector<guint> ids_;
  std::vector<std::string> said_;
};

class TrayBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's members are built before SetUp, so the log handlers and the private bus are in
    // place when GTK starts.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    // Handles what is still pending, without blocking, so that complaints raised by late events
    // are counted in the check below.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(complaints_.said(), std::vector<std::string>{});
  }
  ToolkitComplaints complaints_;
  testing::PrivateBus bus_;  // a bus without a StatusNotifierWatcher
  AppState state_{App{}};
  RecordingDesktop desktop_;
  // A square image with four bytes for each pixel.
  const std::vector<uint8_t> icon_ = std::vector<uint8_t>(kTrayIconSize * kTrayIconSize * 4, 0x80);
};

TEST_F(TrayBuild, WithoutAWindowIconThereIsNoTray) {
  build_tray(state_, desktop_, product(), {});
  EXPECT_FALSE(state_.tray_pause_item.get());
  EXPECT_FALSE(state_.tray.get());
}

// Runs the main loop and the tray's requests until `done`, or 5 s.
bool serve_until(testing::XembedTray& tray, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is asked before the clock, so one that already holds returns without waiting.
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    tray.serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more, so success in the last round still counts. It also means done is called again
  // after it first held, and must still hold then.
  return done();
}

TEST_F(TrayBuild, WithoutAWatcherAnX11TrayDocksTheIcon) {
  testing::XembedTray tray;
  ASSERT_TRUE(tray.open());
  build_tray(state_, desktop_, product(), icon_);
  EXPECT_TRUE(state_.tray_pause_item.get());
  ASSERT_TRUE(state_.tray.get());
  // Needs both sides to agree: the tray has something to report and the icon counts itself as
  // shown.
  EXPECT_TRUE(serve_until(tray, [&] { return !tray.serve().empty() && tray_icon_shown(state_); }))
      << "the icon was not docked";
  state_.installing_name.set("Ember");
  // Runs against the real item and icon; the check for complaints in TearDown is what judges it.
  update_tray_status(state_, product().launcher_name, false);
}

// A tray that starts after the launcher docks the icon, which waited for it, not shown till then.
TEST_F(TrayBuild, WithoutAWatcherTheIconDocksInAnX11TrayThatStartsLater) {
  build_tray(state_, desktop_, product(), icon_);
  EXPECT_TRUE(state_.tray_pause_item.get());
  ASSERT_TRUE(state_.tray.get());
  // Lets pending events run first, so that "not shown" is not just the state before the icon had a
  // chance to act.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(tray_icon_shown(state_));
  testing::XembedTray tray;
  ASSERT_TRUE(tray.open());
  EXPECT_TRUE(serve_until(tray, [&] { return !tray.serve().empty() && tray_icon_shown(state_); }))
      << "the icon never docked in the later tray";
  // The status change runs against the real menu item.
  state_.installing_name.set("Ember");
  update_tray_status(state_, product().launcher_name, true);
}

}  // namespace
}  // namespace kvr
