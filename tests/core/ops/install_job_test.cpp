/*
 * Installs, updates, repairs and cancels a demo game against a local test server, then compares
 * four records of each job: the events the desktop received, the log, the saved settings and the
 * files on disk. Some tests run the job to its end and read its last event. Others start it on a
 * thread and slow down a request, so that locks, refusals, pause and stop can be tried while it is
 * still at work. The server's game description is edited before the server starts, and jobs on
 * threads must be joined before their results are read.
 */
#include "core/ops/install_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/folders.hpp"
#include "core/ops/game_files.hpp"
#include "core/state/app_state.hpp"
#include "core/state/busy.hpp"
#include "core/state/games.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/ops/install_job_fixture.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;
using standin::testing::ContentFolder;
using standin::testing::Json;

// Three runs share one state and one install folder, so each step builds on the one before: 1.0 is
// installed from nothing, 1.1 replaces it, and the check then repairs 1.1. Each run gets its own
// desktop, which keeps its events and notifications apart from the earlier ones.
TEST_F(InstallJobTest, InstallUpdateAndVerifyAreRecordedAndAnnounced) {
  const Game g = game();
  auto state = state_for(g);

  RecordingDesktop first(*state);
  run(*state, first, g, false);
  RecordingDesktop::Event done = first.final_event();
  ASSERT_EQ(done.name, "install-done") << done.payload.dump();
  // The final event also has to find the busy marks cleared, so that a page reacting to it can
  // start the next job at once.
  EXPECT_TRUE(done.marks_cleared);
  EXPECT_EQ(done.payload["game"], "demo");
  EXPECT_EQ(done.payload["build"], "1.0");
  EXPECT_EQ(done.payload["repair"], false);
  EXPECT_EQ(done.payload["changedFiles"], 3);
  EXPECT_GT(done.payload["downloadedBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(done.payload["seconds"].is_number());
  EXPECT_GT(first.progress_count(), 0u);
  EXPECT_EQ(first.events().front().payload["game"], "demo");
  EXPECT_TRUE(first.events().front().payload["progress"].contains("phase"));
  EXPECT_EQ(first.notifications(),
            std::vector<std::string>{"Demo is ready|Open the launcher to play."});
  const fs::path dir = folder(*state, g);
  // The whole folder is compared, so a leftover or missing file fails just as a wrong one does.
  EXPECT_EQ(files_in(dir), content_.old_files());
  // Settings are read back from disk, because the values in memory would not show that the job
  // saved them.
  Settings saved = load_settings(p_);
  const GameSettings& entry = saved.games.at("demo");
  EXPECT_EQ(entry.installed_build, "1.0");
  EXPECT_EQ(entry.installed_channel, "release");
  EXPECT_EQ(entry.installed_notes, "First.");
  EXPECT_EQ(entry.install_dir, dir);
  EXPECT_NE(log_text().find("install_done demo build=1.0\n"), std::string::npos);
  // The job uses the API token for its requests, and the token must not reach the log.
  const std::string token = *state->app.api.token;
  EXPECT_EQ(log_text().find(token), std::string::npos);

  // An update on the beta channel: the held update and the game's own choice are cleared.
  GameSettings& mine = game_settings_entry(state->app.settings, "demo");
  // The reference points into the live settings, so these edits are what the next run reads. The
  // beta channel offers 1.1, which is what turns this run into an update.
  mine.channel = "beta";
  mine.update_held = true;
  mine.auto_update = false;
  RecordingDesktop second(*state);
  second.inactive = false;
  run(*state, second, g, false);
  ASSERT_EQ(second.final_event().name, "install-done");
  EXPECT_EQ(second.final_event().payload["build"], "1.1");
  EXPECT_TRUE(second.notifications().empty());  // the window is in front
  EXPECT_EQ(files_in(dir), content_.new_files());
  saved = load_settings(p_);
  EXPECT_EQ(saved.games.at("demo").installed_build, "1.1");
  EXPECT_EQ(saved.games.at("demo").installed_channel, "beta");
  // Build 1.1 brings no notes here. The notes recorded for 1.0 have to go, or the settings would
  // describe the wrong build.
  EXPECT_EQ(saved.games.at("demo").installed_notes, std::nullopt);
  EXPECT_FALSE(saved.games.at("demo").update_held);
  EXPECT_EQ(saved.games.at("demo").auto_update, std::nullopt);

  // A check after damage repairs the file and keeps the update choices.
  game_settings_entry(state->app.settings, "demo").update_held = true;
  // The damage is done behind the launcher's back: the settings still record 1.1 as installed, so
  // only a look at the files themselves can reveal it.
  write_atomic(dir / "data/world.pak", "damaged");
  RecordingDesktop third(*state);
  run(*state, third, g, true);
  ASSERT_EQ(third.final_event().name, "install-done");
  EXPECT_EQ(third.final_event().payload["repair"], true);
  EXPECT_EQ(files_in(dir), content_.new_files());
  // This is the difference from the update above: a repair leaves the held mark as it was, while
  // an install clears it.
  EXPECT_TRUE(load_settings(p_).games.at("demo").update_held);
  EXPECT_EQ(third.notifications(),
            std::vector<std::string>{"Demo checked out|Open the launcher to play."});
}

// Each row breaks one condition and names the refusal it must produce. The first three are decided
// from the game's description alone, without a request. The last two need the channel and the
// manifest, but still end before a chunk is fetched.
TEST_F(InstallJobTest, RefusalsComeInOrderAndChangeNothing) {
  // A build whose manifest names another build.
  const fs::path demo = standin::game_folder(content_.path(), "demo");
  // The copy sits under the path of 1.0b while its content still names 1.0, which gives the build
  // mismatch row its error.
  fs::copy_file(demo / standin::manifest_path("1.0"), demo / standin::manifest_path("1.0b"));
  content_.description()["games"][0]["builds"].push_back({{"name", "1.0b"}});
  // Index 1 is build 1.1. Version parts compare as numbers, so 1.10 is newer than the launcher's
  // 1.2.0, although it would sort before it as text.
  content_.description()["games"][0]["builds"][1]["minLauncher"] = "1.10";
  start_server();

  // The general text shown for errors whose details belong in the log alone. Rows that expect it
  // in the shown column keep their exact reason away from the player.
  const std::string generic = user_message(message_error("x"));
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::optional<std::string> offer;  // the release channel's build
    std::string logged;
    std::string shown;
    bool requests;
  } cases[] = {
      {"account", [](Json& g) { g["you"]["install"] = false; }, std::nullopt,
       "Demo can't be installed or updated on this account right now.", generic, false},
      {"no linux build", [](Json& g) { g.erase("linux"); }, std::nullopt,
       "Demo isn't available on Linux yet.", "Demo isn't available on Linux yet.", false},
      {"no linux executable", [](Json& g) { g["linux"]["executables"] = Json::array(); },
       std::nullopt, "Demo isn't available on Linux yet.", "Demo isn't available on Linux yet.",
       false},
      {"build mismatch",
       {},
       "1.0b",
       "the manifest is for 1.0 but the channel offers 1.0b",
       generic,
       true},
      {"launcher too old",
       {},
       "1.1",
       fmt::format("This build needs {} 1.10 or newer. Update the launcher, then try again.",
                   p_.launcher_name),
       fmt::format("This build needs {} 1.10 or newer. Update the launcher, then try again.",
                   p_.launcher_name),
       true},
  };
  // The offer written by one row stays in the description for the next, so each row that depends
  // on the offer sets its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.offer) {
      content_.description()["games"][0]["offers"]["release"] = *c.offer;
      start_server();
    }
    // Requests of earlier rows are dropped here, since the check for requests below must see this
    // row's alone.
    server_->clear_served();
    const Game g = game(c.change);
    auto state = state_for(g);
    RecordingDesktop desktop(*state);
    run(*state, desktop, g, false);
    RecordingDesktop::Event error = desktop.final_event();
    ASSERT_EQ(error.name, "install-error");
    EXPECT_TRUE(error.marks_cleared);
    EXPECT_EQ(error.payload["message"], c.shown);
    EXPECT_EQ(error.payload["cancelled"], false);
    EXPECT_EQ(desktop.progress_count(), 0u);
    EXPECT_TRUE(desktop.notifications().empty());
    EXPECT_EQ(!server_->served().empty(), c.requests);
    // A refused build may cost a look at the channel and the manifest, but no game data.
    for (const auto& s : server_->served()) EXPECT_EQ(s.path.find("/chunks/"), std::string::npos);
    EXPECT_NE(log_text().find("install_error demo cancelled=false: " + c.logged + "\n"),
              std::string::npos);
    // A refusal leaves neither a settings entry nor an empty folder behind, so the game still
    // counts as not installed.
    EXPECT_TRUE(state->app.settings.games.empty());
    EXPECT_FALSE(fs::exists(folder(*state, g)));
  }
}

// The need is the build, a tenth of it and the margin: 100,000,000,000,000 + 10,000,000,000,000 +
// 536,870,912 bytes. That is 110,000.54 GB at 1,000,000,000 bytes each, and it is rounded up to
// 110,001, so the text does not ask for too little.
TEST_F(InstallJobTest, FullDiskIsRefusedWithTheSpaceNeeded) {
  // A signed build far larger than any disk; its parts need not exist, nothing is fetched.
  const auto key = Ed25519SigningKey::generate();
  Manifest m;
  m.format = "demo-manifest";
  m.v = 1;
  m.build = "huge";
  m.commit = "0";
  m.flavour = "test";
  const uint64_t size = 100'000'000'000'000;
  ManifestFile file;
  file.path = "huge.bin";
  file.size = size;
  file.sha256 = std::string(64, 'a');
  // One chunk covers the entire file, so the chunk sizes still add up to the file's size.
  file.chunks.push_back({file.sha256, size});
  m.files.push_back(file);
  standin::testing::write_signed_manifest(standin::game_folder(content_.path(), "demo"), m, key);
  content_.description()["games"][0]["builds"].push_back({{"name", "huge"}});
  content_.description()["games"][0]["offers"]["release"] = "huge";
  start_server();

  // The game has to carry the public half of the key made above. With its usual key the manifest's
  // signature would fail first, and the space would not be looked at.
  const Game g = game([&](Json& j) { j["releasePublicKey"] = standin::testing::key_text(key); });
  auto state = state_for(g);
  RecordingDesktop desktop(*state);
  run(*state, desktop, g, false);
  const std::string text = fmt::format("not enough free space on {} (need about {} GB)",
                                       folder(*state, g).string(), 110'001);
  EXPECT_EQ(desktop.final_event().payload["message"], text);
  EXPECT_NE(log_text().find("cancelled=false: " + text), std::string::npos);
}

// The control is cancelled before the job starts, so the outcome does not depend on timing. The
// job still has to report its end as an error event, marked as cancelled so that it can be told
// from a failure.
TEST_F(InstallJobTest, StopEndsWithACancelledError) {
  const Game g = game();
  auto state = state_for(g);
  auto control = std::make_shared<InstallControl>();
  control->cancel();
  RecordingDesktop desktop(*state);
  run(*state, desktop, g, false, control);
  RecordingDesktop::Event error = desktop.final_event();
  ASSERT_EQ(error.name, "install-error");
  EXPECT_EQ(error.payload["cancelled"], true);
  EXPECT_EQ(error.payload["message"], user_message(Error(Cancelled{})));
  EXPECT_NE(log_text().find("install_error demo cancelled=true: "), std::string::npos);
  EXPECT_TRUE(desktop.notifications().empty());
  // The job itself records nothing on a stop. Holding the update is done by cancel_install, which
  // is not called here.
  EXPECT_TRUE(state->app.settings.games.empty());
}

// How long taking the central lock took, in milliseconds.
int64_t lock_wait_ms(AppState& state, const std::function<void(App&)>& change = {}) {
  const auto begin = std::chrono::steady_clock::now();
  std::lock_guard lock(state.app_lock);
  const auto waited = std::chrono::steady_clock::now() - begin;
  if (change) change(state.app);
  return std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
}

// The lock is tried at two points: while the manifest request hangs, and while the engine is
// paused. Each try must get the lock in under 500 ms.
TEST_F(InstallJobTest, TheCentralLockStaysFreeWhileTheJobFetchesAndInstalls) {
  const Game g = game();
  auto state = state_for(g);
  // A slow manifest: the job waits for the service without holding the lock.
  server_->set_faults({{.path = "/downloads/demo/1.0/manifests/", .delay_ms = 1500, .times = 1}});
  auto control = std::make_shared<InstallControl>();
  control->set_paused(true);  // and then waits in the engine, paused
  // The job is called directly, without start_install, so the test sets the busy mark itself. The
  // checks below use that mark to tell whether the job is still going.
  state->installing.set(g.id);
  RecordingDesktop desktop(*state);
  std::thread job([&] { install_job(*state, desktop, g, control, false, p_); });
  // After 300 ms the job should be inside the 1500 ms request. If it held the lock there, the try
  // below would wait for about 1200 ms, well above the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(lock_wait_ms(*state), 500);
  EXPECT_TRUE(state->installing.get().has_value()) << "the job ended before the lock was tried";

  // The deadline keeps a job that never asks for its manifest from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto fetched_manifest = [&] {
    for (const auto& s : server_->served()) {
      if (s.path.find("/manifests/") != std::string::npos) return true;
    }
    return false;
  };
  while (!fetched_manifest() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Gives the job time to get from the manifest to the paused engine before the lock is tried
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(state->installing.get().has_value());
  // A bandwidth change made meanwhile, as the settings command makes it, reaches the job.
  EXPECT_LT(lock_wait_ms(*state,
                         [&](App& app) {
                           // The setting is for later jobs and the control is for the running one,
                           // so both are changed in one hold of the lock.
                           app.settings.bandwidth_limit = 50'000'000;
                           control->set_bandwidth_limit(50'000'000);
                         }),
            500);
  // A rollback of another game goes ahead meanwhile.
  Game other = g;
  other.id = "other";
  other.name = "Other";
  const fs::path other_dir = home_ / "other";
  const testing::Update update;
  // Sets up a folder in which an update has already replaced the old build, which is the condition
  // a rollback starts from.
  testing::swapped_in(other_dir, update);
  // The busy check goes by the game's id: the same mark blocks the demo game and lets the other
  // one through.
  EXPECT_EQ(ensure_not_busy(*state, other), std::nullopt);
  EXPECT_EQ(ensure_not_busy(*state, g), "Wait for the install to finish, or stop it first.");
  EXPECT_LT(lock_wait_ms(*state,
                         [&](App& app) {
                           game_settings_entry(app.settings, "other").install_dir = other_dir;
                           rollback_game(app, other, p_);
                         }),
            500);
  EXPECT_EQ(read_install_index(other_dir), update.old_index);
  // The job waits for as long as it is paused, so joining before this line would never return.
  control->set_paused(false);
  job.join();
  ASSERT_EQ(desktop.final_event().name, "install-done") << desktop.final_event().payload.dump();
  EXPECT_EQ(control->bandwidth_limit(), 50'000'000u);
  EXPECT_EQ(load_settings(p_).games.at("demo").installed_build, "1.0");
}

// Starts the jobs on threads the test joins.
struct JoinedThreads {
  std::vector<std::thread> threads;
  StartThread starter() {
    return [this](std::function<void()> work) { threads.emplace_back(std::move(work)); };
  }
  void join() {
    for (auto& t : threads) t.join();
    // A thread can be joined once only. Emptying the list lets one test start and join several
    // jobs in turn.
    threads.clear();
  }
};

// Two things can refuse a start: an install in progress, with its own text for the same game and
// for another one, and the game itself running. A refusal comes back as text, while an accepted
// start returns nothing.
TEST_F(InstallJobTest, StartRunsOneJobAtATimeAndLogsIt) {
  const Game g = game();
  auto state = state_for(g);
  // A slow channel keeps the first job running while the second start is tried.
  server_->set_faults({{.path = "/v1/launcher/games/", .delay_ms = 500, .times = 1}});
  RecordingDesktop desktop(*state);
  JoinedThreads jobs;
  ASSERT_EQ(start_install(*state, desktop, g, false, jobs.starter(), p_), std::nullopt);
  // The marks are read right after the call returns, while the job is held up by the slow channel.
  EXPECT_EQ(state->installing.get(), "demo");
  EXPECT_EQ(state->installing_name.get(), "Demo");
  EXPECT_EQ(start_install(*state, desktop, g, true, jobs.starter(), p_),
            "An install is already running.");
  EXPECT_EQ(jobs.threads.size(), 1u) << "a refused start starts no thread";
  Game other = g;
  other.id = "other";
  EXPECT_EQ(start_install(*state, desktop, other, false, jobs.starter(), p_),
            "Another game is installing. Wait for it to finish, or stop it first.");
  jobs.join();
  EXPECT_EQ(desktop.final_event().name, "install-done");
  // One accepted start and its end account for both tray updates, so the two refused starts in
  // between must not have caused one.
  EXPECT_EQ(desktop.tray_updates(), (std::vector<bool>{false, false}));
  EXPECT_FALSE(state->installing.get().has_value());
  EXPECT_NE(log_text().find("start_install demo verify=false\n"), std::string::npos);
  EXPECT_EQ(log_text().find("verify=true"), std::string::npos) << "the refused start logs nothing";

  // Another game running does not stop an install; this game running does.
  state->running_game->set("other");
  ASSERT_EQ(start_install(*state, desktop, g, true, jobs.starter(), p_), std::nullopt);
  jobs.join();
  EXPECT_NE(log_text().find("start_install demo verify=true\n"), std::string::npos);
  state->running_game->set("demo");
  EXPECT_EQ(start_install(*state, desktop, g, false, jobs.starter(), p_),
            "Close Demo before updating it.");
}

// First checks that pause and stop do nothing without a job, then applies both to a job held in
// its channel request. The stop comes while the job is paused, so a paused job must still notice
// it and end.
TEST_F(InstallJobTest, PauseAndStopReachTheRunningJob) {
  const Game g = game();
  auto state = state_for(g);
  RecordingDesktop desktop(*state);
  pause_install(*state, desktop, true);  // no job: nothing happens
  EXPECT_TRUE(desktop.tray_updates().empty());
  // The control exists even when no job runs. A pause left on it could otherwise carry over to a
  // later install.
  EXPECT_FALSE(state->install_control.get()->paused());
  cancel_install(*state, p_);
  EXPECT_TRUE(state->app.settings.games.empty()) << "a stop without a job changes no settings";
  EXPECT_FALSE(fs::exists(settings_path(p_)));

  server_->set_faults({{.path = "/v1/launcher/games/", .delay_ms = 300, .times = 1}});
  JoinedThreads jobs;
  ASSERT_EQ(start_install(*state, desktop, g, false, jobs.starter(), p_), std::nullopt);
  pause_install(*state, desktop, true);
  EXPECT_TRUE(state->install_control.get()->paused());
  // The start reports false and the pause reports true. The slow channel keeps the job's end from
  // adding a third update before this check.
  EXPECT_EQ(desktop.tray_updates(), (std::vector<bool>{false, true}));
  cancel_install(*state, p_);
  jobs.join();
  const RecordingDesktop::Event error = desktop.final_event();
  ASSERT_EQ(error.name, "install-error");
  EXPECT_EQ(error.payload["cancelled"], true);
  // Stopping by hand holds the update, and the hold is saved to disk even though no build was
  // installed.
  EXPECT_TRUE(load_settings(p_).games.at("demo").update_held);
  EXPECT_EQ(load_settings(p_).games.at("demo").installed_build, std::nullopt);
}

// The need is the changed bytes, the growth over the recorded size, a tenth of the new total and
// 536,870,912 bytes. With nothing recorded the whole total is growth: 10,000,000,000 +
// 1,000,000,000 + 536,870,912 = 11,536,870,912. In the third row growth stops at zero instead of
// wrapping below it, leaving 100 bytes plus the margin. In the last row the sum stays at the
// largest value, as an overflow would make a huge build look small.
TEST(InstallSpaceNeeded, AddsChangedGrowthATenthAndAMargin) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t total;
    std::optional<uint64_t> recorded;
    uint64_t changed;
    uint64_t need;
  } cases[] = {
      {10'000'000'000, std::nullopt, 0, 11'536'870'912},
      {5'000'000'000, 5'000'000'000, 5'000'000'000, 5'500'000'000 + 536'870'912},
      {1'000, 9'000, 0, 100 + 536'870'912},  // a smaller build does not grow
      {max, std::nullopt, max, max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_space_needed(c.total, c.recorded, c.changed), c.need) << c.total;
  }
}

}  // namespace
}  // namespace kvr
