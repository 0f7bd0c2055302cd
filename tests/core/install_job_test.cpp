#include "core/install_job.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>

#include "core/app_state.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/folders.hpp"
#include "core/games.hpp"
#include "core/install/install_folder.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/support/recording_desktop.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;
using standin::testing::ContentFolder;
using standin::testing::Json;

// The shared recording desktop, which also notes at each event whether the job's marks were gone,
// with the job's events, notifications and tray updates read back from its record.
class RecordingDesktop : public test::RecordingDesktop {
 public:
  // One emit call joined with the state of the marks at that moment.
  struct Event {
    std::string name;
    json::Value payload;
    bool marks_cleared;
  };

  // The callback captures both this object and the state by reference, so the state must outlive
  // the desktop. The window starts as inactive, the case in which a notification is expected; a
  // test sets the flag to false for the other case.
  explicit RecordingDesktop(AppState& state) {
    inactive = true;
    on_emit = [this, &state](const std::string&, const json::Value&) {
      // Read before the lock is taken, while the event is being emitted. Reading the marks later
      // would hide a job that announces its end first and clears them afterwards.
      const bool cleared = !state.installing.get() && !state.installing_name.get();
      std::lock_guard lock(mutex_);
      cleared_.push_back(cleared);
    };
  }

  // Pairs the emit calls kept by the base class with the flags kept here, by position: the third
  // emit belongs to the third flag.
  std::vector<Event> events() const {
    const std::vector<json::Value> emits = calls_of("emit");
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    // Stops at the shorter list, so an emit and its flag are returned only together. With five
    // emits and four flags, four events come back.
    for (size_t i = 0; i < emits.size() && i < cleared_.size(); ++i) {
      out.push_back({emits[i][0].get<std::string>(), emits[i][1], cleared_[i]});
    }
    return out;
  }
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const json::Value& v : calls_of("show_notification")) {
      // Each record is an array of title and body, joined as "title|body" so a test can compare
      // one string.
      out.push_back(v[0].get<std::string>() + "|" + v[1].get<std::string>());
    }
    return out;
  }
  std::vector<bool> tray_updates() const {
    std::vector<bool> out;
    // This call has a single argument and its record is the bare value, so there is no index as
    // there is for notifications.
    for (const json::Value& v : calls_of("update_tray_status")) out.push_back(v.get<bool>());
    return out;
  }

  // The one final event; fails the test when there is not exactly one.
  Event final_event() const {
    // One snapshot serves both checks, so the final events and the last event come from the same
    // list.
    const std::vector<Event> all = events();
    std::vector<Event> finals;
    for (const Event& e : all) {
      if (e.name != "install-progress") finals.push_back(e);
    }
    EXPECT_EQ(finals.size(), 1u);
    // Besides being the only one, the final event must come last; a progress event after it fails
    // here.
    EXPECT_EQ(all.empty() ? "" : all.back().name, finals.empty() ? "" : finals.back().name);
    // EXPECT does not stop the function, so an empty list is handled here: the caller gets a blank
    // Event, and its own check of the name then fails.
    return finals.empty() ? Event{} : finals.back();
  }
  size_t progress_count() const {
    const std::vector<Event> all = events();
    return std::count_if(all.begin(), all.end(),
                         [](const Event& e) { return e.name == "install-progress"; });
  }

 private:
  // Mutable because events() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<bool> cleared_;
};

// Holds everything a job needs for one test. A fresh fixture is built for each test, so settings,
// log and installed files never carry over between tests, only between runs within one.
class InstallJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = product();
    p_.env_prefix = "KVRJOB";
    // Chosen to sit below the 1.10 that one refusal case demands. That holds only when the parts
    // are compared as numbers, 10 against 2; compared as text, "1.10" would sort before "1.2.0".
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

  // Can be called again in the middle of a test: it stops the old server, saves the edited content
  // and serves it from a new one.
  void start_server() {
    if (server_) server_->stop();
    content_.save();
    standin::Options o;
    o.content = content_.path();
    server_ = std::make_unique<standin::Standin>(std::move(o));
    server_->start();
    // Only clients made from p_ after this line use the new address, so a state built before a
    // restart must not be reused.
    p_.environments.production.api = server_->base_url();
  }

  // Builds the demo game as an owner who may install from both channels. The change runs after
  // these defaults are set, so a case can override them, as the account refusal does with
  // "install".
  Game game(const std::function<void(Json&)>& change = {}) {
    Json g = standin::testing::demo_game(content_.release_key());
    g["you"] = {{"visible", true},
                {"install", true},
                {"tester", false},
                {"grade", "owner"},
                {"channels", {"release", "beta"}}};
    if (change) change(g);
    // Goes through text so that the Game is read by the launcher's own JSON reader.
    return json::read<Game>(g.dump());
  }

  // Signs the client in with a token made from the secret in the served content folder, and gives
  // it a catalogue of just this game with default settings.
  std::unique_ptr<AppState> state_for(const Game& g) {
    // Newlines at the end of the file are not part of the base64url text, so they are stripped
    // before decoding.
    std::string secret = read_file(standin::token_secret_path(content_.path()));
    while (!secret.empty() && secret.back() == '\n') secret.pop_back();
    secret = base64url_decode(secret);
    App app{
        new_api_client(Environment::Production, standin::TokenSigner(secret).sign_in_token("dev"),
                       p_, test::test_options()),
        Settings{}, Catalogue{}};
    app.catalogue->games.push_back(g);
    auto state = std::make_unique<AppState>(std::move(app));
    return state;
  }

  // Runs the job as the start command does: marks set, its own thread.
  void run(AppState& state, RecordingDesktop& desktop, const Game& g, bool verify,
           std::shared_ptr<InstallControl> control = std::make_shared<InstallControl>()) {
    // Set before the thread starts, so the checks after the join show that the job itself cleared
    // them.
    state.installing.set(g.id);
    state.installing_name.set(g.name);
    state.install_control.set(control);
    std::thread job([&] { install_job(state, desktop, g, control, verify, p_); });
    job.join();
    EXPECT_FALSE(state.installing.get().has_value());
    EXPECT_FALSE(state.installing_name.get().has_value());
    // Counts over the desktop's whole record, so a second run on the same desktop would fail; each
    // run gets its own.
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
      // Generic form uses forward slashes, giving keys such as "data/world.pak" that compare
      // directly with the content's own file maps.
      const std::string rel = fs::relative(e.path(), dir).generic_string();
      if (rel.starts_with(".launcher")) continue;
      if (e.is_regular_file()) out[rel] = read_file(e.path());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the content it serves, and
  // this folder goes last.
  kvr::testing::TempDir home_;
  ContentFolder content_;
  std::unique_ptr<standin::Standin> server_;
  Product p_;
};

// The three runs share one state and build on each other: a first install of 1.0, an update to
// 1.1, then a check of the damaged 1.1. Their order can't be changed.
TEST_F(InstallJobTest, InstallUpdateAndVerifyAreRecordedAndAnnounced) {
  const Game g = game();
  auto state = state_for(g);

  RecordingDesktop first(*state);
  run(*state, first, g, false);
  RecordingDesktop::Event done = first.final_event();
  // Prints the payload on failure, so an install-error shows its message.
  ASSERT_EQ(done.name, "install-done") << done.payload.dump();
  EXPECT_TRUE(done.marks_cleared);
  EXPECT_EQ(done.payload["game"], "demo");
  EXPECT_EQ(done.payload["build"], "1.0");
  EXPECT_EQ(done.payload["repair"], false);
  EXPECT_EQ(done.payload["changedFiles"], 3);
  EXPECT_GT(done.payload["downloadedBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(done.payload["seconds"].is_number());
  EXPECT_GT(first.progress_count(), 0u);
  // final_event() has shown that the only other event is the last, and the count above is not
  // zero, so the first event must be a progress event.
  EXPECT_EQ(first.events().front().payload["game"], "demo");
  EXPECT_TRUE(first.events().front().payload["progress"].contains("phase"));
  EXPECT_EQ(first.notifications(),
            std::vector<std::string>{"Demo is ready|Open the launcher to play."});
  const fs::path dir = folder(*state, g);
  EXPECT_EQ(files_in(dir), content_.old_files());
  // Loaded from disk rather than taken from the state, so this proves the job saved its result.
  Settings saved = load_settings(p_);
  const GameSettings& entry = saved.games.at("demo");
  EXPECT_EQ(entry.installed_build, "1.0");
  EXPECT_EQ(entry.installed_channel, "release");
  EXPECT_EQ(entry.installed_notes, "First.");
  EXPECT_EQ(entry.install_dir, dir);
  EXPECT_NE(log_text().find("install_done demo build=1.0\n"), std::string::npos);
  const std::string token = *state->app.api.token;
  // The sign-in token must never reach the log.
  EXPECT_EQ(log_text().find(token), std::string::npos);

  // An update on the beta channel: the held update and the game's own choice are cleared.
  GameSettings& mine = game_settings_entry(state->app.settings, "demo");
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
  // The notes of 1.0 must not stay behind once 1.1 is installed; they are cleared, not kept.
  EXPECT_EQ(saved.games.at("demo").installed_notes, std::nullopt);
  EXPECT_FALSE(saved.games.at("demo").update_held);
  EXPECT_EQ(saved.games.at("demo").auto_update, std::nullopt);

  // A check after damage repairs the file and keeps the update choices.
  game_settings_entry(state->app.settings, "demo").update_held = true;
  write_atomic(dir / "data/world.pak", "damaged");
  RecordingDesktop third(*state);
  // The last argument asks for a check. The game is still on the beta channel from the second run,
  // so the repaired folder is compared with the 1.1 files.
  run(*state, third, g, true);
  ASSERT_EQ(third.final_event().name, "install-done");
  EXPECT_EQ(third.final_event().payload["repair"], true);
  EXPECT_EQ(files_in(dir), content_.new_files());
  // The update run cleared this same flag; a check must leave it set.
  EXPECT_TRUE(load_settings(p_).games.at("demo").update_held);
  EXPECT_EQ(third.notifications(),
            std::vector<std::string>{"Demo checked out|Open the launcher to play."});
}

// Every case gets a new game, state and desktop, while the content, the log and the install
// location are shared. A case that left anything behind would therefore disturb the ones after it.
TEST_F(InstallJobTest, RefusalsComeInOrderAndChangeNothing) {
  // A build whose manifest names another build.
  const fs::path demo = standin::game_folder(content_.path(), "demo");
  fs::copy_file(demo / standin::manifest_path("1.0"), demo / standin::manifest_path("1.0b"));
  content_.description()["games"][0]["builds"].push_back({{"name", "1.0b"}});
  // Index 1 is the build 1.1, which the last case offers; its minimum is above the fixture's
  // 1.2.0.
  content_.description()["games"][0]["builds"][1]["minLauncher"] = "1.10";
  start_server();

  // What the user sees when the reason is only logged. The account and mismatch cases expect this
  // text on screen and the detail in the log.
  const std::string generic = user_message(message_error("x"));
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::optional<std::string> offer;  // the release channel's build
    std::string logged;
    std::string shown;
    // Whether the service may be asked at all. The first three cases are refused from the game's
    // own data, while the last two need something from the service first.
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
  // An offer stays in the content for later cases, so those without one come first and run against
  // the original offer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.offer) {
      content_.description()["games"][0]["offers"]["release"] = *c.offer;
      start_server();
    }
    // Clears the requests of earlier cases, so the checks below count only this run's.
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
    // Even a refusal that needed the service must come before the first chunk is fetched.
    for (const auto& s : server_->served()) EXPECT_EQ(s.path.find("/chunks/"), std::string::npos);
    // The newline at the end pins the whole message, so extra text after it would fail.
    EXPECT_NE(log_text().find("install_error demo cancelled=false: " + c.logged + "\n"),
              std::string::npos);
    // A refused install must leave no entry for the game in the settings, and below, no folder on
    // disk.
    EXPECT_TRUE(state->app.settings.games.empty());
    EXPECT_FALSE(fs::exists(folder(*state, g)));
  }
}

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
  // One chunk spans the whole file, so the chunk sizes add up to the file size and the manifest
  // agrees with itself.
  file.chunks.push_back({file.sha256, size});
  m.files.push_back(file);
  standin::testing::write_signed_manifest(standin::game_folder(content_.path(), "demo"), m, key);
  content_.description()["games"][0]["builds"].push_back({{"name", "huge"}});
  content_.description()["games"][0]["offers"]["release"] = "huge";
  start_server();

  const Game g = game([&](Json& j) { j["releasePublicKey"] = standin::testing::key_text(key); });
  auto state = state_for(g);
  RecordingDesktop desktop(*state);
  run(*state, desktop, g, false);
  // The need is the size, a tenth of it and 536,870,912 bytes: 100,000 GB + 10,000 GB + about 0.54
  // GB, rounded up to 110,001 GB.
  const std::string text = fmt::format("not enough free space on {} (need about {} GB)",
                                       folder(*state, g).string(), 110'001);
  EXPECT_EQ(desktop.final_event().payload["message"], text);
  EXPECT_NE(log_text().find("cancelled=false: " + text), std::string::npos);
}

TEST_F(InstallJobTest, StopEndsWithACancelledError) {
  const Game g = game();
  auto state = state_for(g);
  auto control = std::make_shared<InstallControl>();
  // Cancelled before the job starts, so the result does not depend on how far an install gets
  // before the stop arrives.
  control->cancel();
  RecordingDesktop desktop(*state);
  run(*state, desktop, g, false, control);
  RecordingDesktop::Event error = desktop.final_event();
  ASSERT_EQ(error.name, "install-error");
  // A stop arrives as install-error like any failure; this flag is what tells the two apart.
  EXPECT_EQ(error.payload["cancelled"], true);
  EXPECT_EQ(error.payload["message"], user_message(Error(Cancelled{})));
  EXPECT_NE(log_text().find("install_error demo cancelled=true: "), std::string::npos);
  EXPECT_TRUE(desktop.notifications().empty());
  EXPECT_TRUE(state->app.settings.games.empty());
}

TEST(InstallSpaceNeeded, AddsChangedGrowthATenthAndAMargin) {
  // Stands for the overflow case: the sum would wrap round to a small number, so the expected
  // result stays at the maximum.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The need is the changed bytes, the growth over the recorded size, a tenth of the total and
  // 536,870,912 bytes. With nothing recorded the whole total counts as growth: 10,000,000,000 +
  // 1,000,000,000 + 536,870,912 = 11,536,870,912. In the second case the growth is zero, but all
  // 5,000,000,000 bytes change, so they count once.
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
    // Prints the total on failure, to tell which case it was.
    EXPECT_EQ(install_space_needed(c.total, c.recorded, c.changed), c.need) << c.total;
  }
}

}  // namespace
}  // namespace kvr
