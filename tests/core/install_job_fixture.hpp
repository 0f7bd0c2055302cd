// The install job's test bench: a recording desktop, and a stand-in of the service serving the
// demo game's two builds, with the state the commands see.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/crypto.hpp"
#include "core/desktop.hpp"
#include "core/files.hpp"
#include "core/folders.hpp"
#include "core/games.hpp"
#include "core/install_job.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/support/standin_game.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr {
namespace fs = std::filesystem;
using standin::testing::ContentFolder;
using standin::testing::Json;

// Records what the job asks of the desktop, and whether the marks were gone at each event.
class RecordingDesktop : public Desktop {
 public:
  struct Event {
    std::string name;
    json::Value payload;
    bool marks_cleared;
  };

  // Keeps a reference, so the state must outlive this desktop and the job that emits to it.
  explicit RecordingDesktop(AppState& state) : state_(state) {}

  void open_url(const std::string&) override {}
  void bring_main_window_forward() override {}
  void show_main_window() override {}
  void minimize_main_window() override {}
  bool request_exit(int) override { return true; }
  void spawn_detached(const std::vector<std::string>&) override {}
  bool main_window_inactive() override { return inactive; }
  void show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notifications.push_back(title + "|" + body);
  }
  void update_tray_status(bool paused) override {
    std::lock_guard lock(mutex_);
    tray_updates.push_back(paused);
  }
  void emit(const std::string& event, const json::Value& payload) override {
    // The marks are read as the event arrives, on the emitting thread and before mutex_ is taken,
    // so the flag tells what a listener would have seen at that moment.
    const bool cleared = !state_.installing.get() && !state_.installing_name.get();
    {
      std::lock_guard lock(mutex_);
      events.push_back({event, payload, cleared});
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
  }

  // Waits until the job has sent its final event; false when none came in time.
  bool wait_final(std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The predicate is checked under the lock before sleeping, so a final event that came before
    // this call is still found. Anything not named "install-progress" counts as final.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(events.begin(), events.end(),
                         [](const Event& e) { return e.name != "install-progress"; });
    });
  }

  // The one final event; fails the test when there is not exactly one.
  Event final_event() const {
    // Reads the events without the lock, so call it once the job's thread has been joined.
    std::vector<Event> finals;
    for (const Event& e : events) {
      if (e.name != "install-progress") finals.push_back(e);
    }
    EXPECT_EQ(finals.size(), 1u);
    // The final event must also be the last one: progress sent after it fails here.
    EXPECT_EQ(events.back().name, finals.empty() ? "" : finals.back().name);
    // With progress events alone, finals is empty and a blank Event is returned, since back() on
    // an empty vector is undefined.
    return finals.empty() ? Event{} : finals.back();
  }
  size_t progress_count() const {
    return std::count_if(events.begin(), events.end(),
                         [](const Event& e) { return e.name == "install-progress"; });
  }

  // The answer main_window_inactive() gives. Set it before the job starts, as it is read without
  // the lock.
  bool inactive = true;
  std::vector<Event> events;
  std::vector<std::string> notifications;
  std::vector<bool> tray_updates;

 private:
  AppState& state_;
  // Guards the three record lists while the job writes them.
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Gives each test its own home folder, served content and product settings, because gtest builds a
// fresh fixture for every test.
class InstallJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = product();
    // Must match the prefix of the variables set below, which point into this test's temp folder.
    p_.env_prefix = "KVRJOB";
    p_.version = "1.2.0";
    ::setenv("KVRJOB_DATA_DIR", (home_.path() / "data").c_str(), 1);
    ::setenv("KVRJOB_GAME_DATA_DIR", (home_.path() / "gamedata").c_str(), 1);
    ::setenv("KVRJOB_TOKEN_FILE", (home_.path() / "token").c_str(), 1);
    start_server();
  }
  void TearDown() override {
    if (server_) server_->stop();
    ::unsetenv("KVRJOB_DATA_DIR");
    ::unsetenv("KVRJOB_GAME_DATA_DIR");
    ::unsetenv("KVRJOB_TOKEN_FILE");
  }

  // Stops a running server first, so a test can call it again after changing the content.
  void start_server() {
    if (server_) server_->stop();
    server_ = test::start_standin(content_, p_);
  }

  // The optional change edits the game's JSON before it becomes a Game; an empty function leaves
  // the demo game as it is.
  Game game(const std::function<void(Json&)>& change = {}) {
    return test::installable_demo_game(content_, change);
  }

  std::unique_ptr<AppState> state_for(const Game& g) {
    App app{test::signed_in_client(content_, p_), Settings{}, Catalogue{}};
    app.catalogue->games.push_back(g);
    return std::make_unique<AppState>(std::move(app));
  }

  // Runs the job as the start command does: marks set, its own thread.
  void run(AppState& state, RecordingDesktop& desktop, const Game& g, bool verify,
           std::shared_ptr<InstallControl> control = std::make_shared<InstallControl>()) {
    // The marks must be set before the thread starts. Otherwise the expectations after the join
    // would pass without the job having cleared anything.
    state.installing.set(g.id);
    state.installing_name.set(g.name);
    state.install_control.set(control);
    // Capturing by reference works because the join comes before this function returns.
    std::thread job([&] { install_job(state, desktop, g, control, verify, p_); });
    job.join();
    EXPECT_FALSE(state.installing.get().has_value());
    EXPECT_FALSE(state.installing_name.get().has_value());
    // Exactly one tray update, with false, is expected over the desktop's whole life, so use a new
    // RecordingDesktop for each run.
    EXPECT_EQ(desktop.tray_updates, std::vector<bool>{false});
  }

  fs::path folder(const AppState& state, const Game& g) const {
    return game_install_dir(state.app.settings, g, p_);
  }
  std::string log_text() const { return read_file(log_path(p_)); }

  // The folder's files, without the launcher's own.
  static std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).generic_string();
      // Matches on the start of the relative path, so files below a folder with that name are left
      // out as well.
      if (rel.starts_with(".launcher")) continue;
      if (e.is_regular_file()) out[rel] = read_file(e.path());
    }
    return out;
  }

  // Declared first and so destroyed last: the content folder and the server are gone before this
  // folder is removed.
  kvr::testing::TempDir home_;
  ContentFolder content_;
  std::unique_ptr<standin::Standin> server_;
  Product p_;
};

}  // namespace kvr
