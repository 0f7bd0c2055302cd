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

#include "core/base/crypto.hpp"
#include "core/base/desktop.hpp"
#include "core/base/files.hpp"
#include "core/local/folders.hpp"
#include "core/ops/install_job.hpp"
#include "core/state/app_state.hpp"
#include "core/state/games.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/support/recording_desktop.hpp"
#include "tests/support/standin_game.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr {
namespace fs = std::filesystem;
using standin::testing::ContentFolder;
using standin::testing::Json;

// The shared recording desktop, which also notes at each event whether the job's marks were gone,
// with the job's events, notifications and tray updates read back from its record.
class RecordingDesktop : public test::RecordingDesktop {
 public:
  // One emitted event; marks_cleared tells whether both installing and installing_name were
  // already empty when it went out.
  struct Event {
    std::string name;
    json::Value payload;
    bool marks_cleared;
  };

  // The callback keeps this and a reference to state, so the state has to outlive any emit. The
  // mutex member rules out copying and moving, which keeps the captured this valid.
  explicit RecordingDesktop(AppState& state) {
    inactive = true;
    on_emit = [this, &state](const std::string&, const json::Value&) {
      // Taken at the moment of the emit, as the marks may have changed by the time a test looks.
      // It is read before locking, so mutex_ covers just the push.
      const bool cleared = !state.installing.get() && !state.installing_name.get();
      std::lock_guard lock(mutex_);
      cleared_.push_back(cleared);
    };
  }

  std::vector<Event> events() const {
    const std::vector<json::Value> emits = calls_of("emit");
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    // Joins the i-th recorded emit with the i-th flag. The two lists are filled separately, so the
    // loop stops at the shorter one in case an emit is only half recorded.
    for (size_t i = 0; i < emits.size() && i < cleared_.size(); ++i) {
      out.push_back({emits[i][0].get<std::string>(), emits[i][1], cleared_[i]});
    }
    return out;
  }
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const json::Value& v : calls_of("show_notification")) {
      // The two recorded arguments joined by a bar, so "A" and "B" give "A|B" and a test can
      // compare plain strings.
      out.push_back(v[0].get<std::string>() + "|" + v[1].get<std::string>());
    }
    return out;
  }
  std::vector<bool> tray_updates() const {
    std::vector<bool> out;
    // This call is recorded as a bare bool, not as an array of arguments like the two above.
    for (const json::Value& v : calls_of("update_tray_status")) out.push_back(v.get<bool>());
    return out;
  }

  // The one final event; fails the test when there is not exactly one.
  Event final_event() const {
    // One snapshot serves both checks. Anything not named install-progress counts as final.
    const std::vector<Event> all = events();
    std::vector<Event> finals;
    for (const Event& e : all) {
      if (e.name != "install-progress") finals.push_back(e);
    }
    EXPECT_EQ(finals.size(), 1u);
    // The final event must also be the last one, with no progress after it. EXPECT is used because
    // ASSERT needs a function returning void; on failure the caller gets an event to go on with,
    // empty if there was none.
    EXPECT_EQ(all.empty() ? "" : all.back().name, finals.empty() ? "" : finals.back().name);
    return finals.empty() ? Event{} : finals.back();
  }
  size_t progress_count() const {
    const std::vector<Event> all = events();
    return std::count_if(all.begin(), all.end(),
                         [](const Event& e) { return e.name == "install-progress"; });
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::vector<bool> cleared_;
};

// Gives each test its own home folder, content and running server. A test builds a game, puts it
// into a state with state_for, calls run with a desktop made for that state, and then looks at the
// events, files and log.
class InstallJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = product();
    p_.env_prefix = "KVRJOB";
    p_.version = "1.2.0";
    ::setenv("KVRJOB_DATA_DIR", (home_.path() / "data").c_str(), 1);
    ::setenv("KVRJOB_GAME_DATA_DIR", (home_.path() / "gamedata").c_str(), 1);
    ::setenv("KVRJOB_TOKEN_FILE", (home_.path() / "token").c_str(), 1);
    // Comes last because it passes p_ on, so the prefix and version have to be set by then.
    start_server();
  }
  void TearDown() override {
    if (server_) server_->stop();
    ::unsetenv("KVRJOB_DATA_DIR");
    ::unsetenv("KVRJOB_GAME_DATA_DIR");
    ::unsetenv("KVRJOB_TOKEN_FILE");
  }

  void start_server() {
    // A test may call this again for a fresh server; the running one is stopped before it is
    // replaced.
    if (server_) server_->stop();
    server_ = test::start_standin(content_, p_);
  }

  Game game(const std::function<void(Json&)>& change = {}) {
    return test::installable_demo_game(content_, change);
  }

  std::unique_ptr<AppState> state_for(const Game& g) {
    // The settings start out empty, so no install folder is recorded for the game yet.
    App app{test::signed_in_client(content_, p_), Settings{}, Catalogue{}};
    app.catalogue->games.push_back(g);
    return std::make_unique<AppState>(std::move(app));
  }

  // Runs the job as the start command does: marks set, its own thread.
  void run(AppState& state, RecordingDesktop& desktop, const Game& g, bool verify,
           std::shared_ptr<InstallControl> control = std::make_shared<InstallControl>()) {
    // All marks are set before the thread starts. Set any later, they could overwrite the job's
    // own clearing and leave the game marked as installing.
    state.installing.set(g.id);
    state.installing_name.set(g.name);
    state.install_control.set(control);
    // Capturing by reference works because the join below comes before run returns. An exception
    // that leaves install_job here would end the whole test program.
    std::thread job([&] { install_job(state, desktop, g, control, verify, p_); });
    job.join();
    EXPECT_FALSE(state.installing.get().has_value());
    EXPECT_FALSE(state.installing_name.get().has_value());
    // Exactly one update is expected, so each run needs a new desktop; a second run on the same
    // one would add another entry.
    EXPECT_EQ(desktop.tray_updates(), std::vector<bool>{false});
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
      if (rel.starts_with(".launcher")) continue;
      // Only files are listed, so an empty folder doesn't show. A link to a file counts as one and
      // is read through to its target.
      if (e.is_regular_file()) out[rel] = read_file(e.path());
    }
    return out;
  }

  kvr::testing::TempDir home_;
  ContentFolder content_;
  // Declared after content_ and home_, so it is destroyed before the folders it was started with.
  std::unique_ptr<standin::Standin> server_;
  Product p_;
};

}  // namespace kvr
