/*
 * Runs the commands that install, check, move, roll back, uninstall and clear a game against a
 * local server, and checks the replies, the desktop's events, the saved settings and the files in
 * the game's folder. `start_install` replies once its job has been started, so a test calls
 * `wait_for_tasks` before it looks at what the job did. To try a second command while the first is
 * under way, the tests delay the server's answers, pause the job or hold a command at its step
 * with a StepGate. What a game's folder contains beforehand is either written by the test or laid
 * out by `swapped_in`.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/commands/command_tasks.hpp"
#include "core/base/crypto.hpp"
#include "core/base/files.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/folders.hpp"
#include "core/local/settings.hpp"
#include "core/state/games.hpp"
#include "tests/app/commands/command_harness.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/support/standin_game.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr::test {
namespace {

using standin::testing::ContentFolder;
using standin::testing::Json;

// Keeps `file` from being removed while it lives: for an ordinary user its folder is made
// read-only; root ignores modes, so for root the file is made immutable where the file system
// can. `why_not` says why neither could be done.
class Unremovable {
 public:
  // Removing a file needs write permission on its folder, not on the file, so the mode of the
  // parent folder is changed. That also keeps the folder's other entries from being removed.
  explicit Unremovable(fs::path file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      readonly_ = ::chmod(file_.parent_path().c_str(), 0555) == 0;
      if (!readonly_) why_not = fmt::format("chmod failed: {}", std::strerror(errno));
      return;
    }
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The chain stops at the first call that fails. The comma adds the immutable bit to the flags
    // just read before they are written back, so the file keeps its other flags.
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
      why_not =
          fmt::format("running as root, and the file system of {} keeps no file immutable: {}",
                      file_.string(), std::strerror(errno));
    } else {
      immutable_ = true;
    }
    if (fd >= 0) ::close(fd);
  }
  // Undoes only what the constructor managed to do. It has to happen before the harness removes
  // the test's folder, which would otherwise fail on this file.
  ~Unremovable() {
    if (readonly_) ::chmod(file_.parent_path().c_str(), 0755);
    if (!immutable_) return;
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The flags are read again so that only the immutable bit is cleared.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  // A copy would lift the protection when it goes away, while the first object still counts on it.
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;

  // Empty when the file is protected. Otherwise the test has to skip, as the file could be removed
  // after all.
  std::string why_not;

 private:
  fs::path file_;
  bool readonly_ = false;
  bool immutable_ = false;
};

// The commands over the stand-in serving the demo game, signed in, with a second game ("other")
// in the catalogue that no command here installs.
class InstallCommandsTest : public CommandHarness {
 protected:
  void SetUp() override {
    server_ = start_standin(content_, p_);
    App app{signed_in_client(content_, p_), Settings{}, Catalogue{}};
    app.catalogue->games.push_back(installable_demo_game(content_));
    // The same game description under another id and name, so both can be told apart in replies
    // and folders.
    app.catalogue->games.push_back(installable_demo_game(content_, [](Json& g) {
      g["id"] = "other";
      g["name"] = "Other";
    }));
    start(std::move(app));
  }
  // Runs before the harness's destructor, whose own resets then find nothing left to do. The tasks
  // end first because a running job may still be asking the server for files.
  void TearDown() override {
    EXPECT_TRUE(wait_for_tasks());
    // The client's kept-alive connections close first, so the server need not wait them out.
    host_.reset();
    state_.reset();
    server_->stop();
  }

  static void write_bytes_here(const fs::path& path, const std::string& bytes) {
    // The parents are made first, so a test can name a nested path in a game folder that does not
    // exist yet.
    fs::create_directories(path.parent_path());
    write_atomic(path, bytes);
  }
  // Asks the launcher's own function for the folder, so the tests follow its rule for the name and
  // place. An id outside the catalogue gives an empty path.
  fs::path folder_of(const std::string& id) {
    for (const Game& g : state().app.catalogue->games) {
      if (g.id == id) return game_install_dir(state().app.settings, g, p_);
    }
    return {};
  }

  ContentFolder content_;
  std::unique_ptr<standin::Standin> server_;
};

TEST_F(InstallCommandsTest, UnknownGamesAndMissingArgumentsAreRefused) {
  const Answer not_in_library = error("That game isn't in your library.");
  EXPECT_EQ(call("check_update", {{"game", "nope"}}), not_in_library);
  EXPECT_EQ(call("start_install", {{"game", "nope"}, {"verify", false}}), not_in_library);
  EXPECT_EQ(call("move_game", {{"game", "nope"}, {"parent", "/tmp"}}), not_in_library);
  EXPECT_EQ(call("clear_chunks", {{"game", "nope"}}), not_in_library);
  EXPECT_EQ(call("start_install", {{"game", "demo"}}),
            error("command start_install missing required key verify"));
  EXPECT_EQ(call("move_game", {{"game", "demo"}}),
            error("command move_game missing required key parent"));
  // A refused start must not claim the install slot, or later starts would find it taken.
  EXPECT_FALSE(state().installing.get().has_value());
}

TEST_F(InstallCommandsTest, StartRunsTheJobWhilePauseAndStopWithoutOneChangeNothing) {
  // Without a job both commands succeed and do nothing. The settings matter here: stopping a real
  // job marks the game's update as held, and that must not happen when nothing runs.
  EXPECT_EQ(call("pause_install", {{"paused", true}}), value("null"));
  EXPECT_EQ(call("cancel_install"), value("null"));
  EXPECT_TRUE(desktop_.calls_of("update_tray_status").empty());
  EXPECT_TRUE(state().app.settings.games.empty());

  // Delays one request by half a second, so the job is still at work while the calls below are
  // made.
  server_->set_faults({{.path = "/v1/launcher/games/", .delay_ms = 500, .times = 1}});
  EXPECT_EQ(call("start_install", {{"game", "demo"}, {"verify", false}}), value("null"));
  EXPECT_EQ(call("start_install", {{"game", "demo"}, {"verify", false}}),
            error("An install is already running."));
  // The refusal depends on which game holds the slot: the same game is told that an install is
  // running, another one that it has to wait.
  EXPECT_EQ(call("start_install", {{"game", "other"}, {"verify", false}}),
            error("Another game is installing. Wait for it to finish, or stop it first."));
  // The busy table: the installing game's files are out of reach, another game's are not.
  EXPECT_EQ(call("clear_chunks", {{"game", "demo"}}),
            error("Wait for the install to finish, or stop it first."));
  EXPECT_EQ(call("move_game", {{"game", "demo"}, {"parent", (dir_ / "elsewhere").string()}}),
            error("Wait for the install to finish, or stop it first."));
  // The reply is the number of bytes removed; "other" has no parts, so it is 0 and no refusal.
  EXPECT_EQ(call("clear_chunks", {{"game", "other"}}), value("0"));
  ASSERT_TRUE(wait_for_tasks());

  const auto done = desktop_.events("install-done");
  // Three starts were asked for and one was taken, so exactly one install may have finished.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["game"], "demo");
  EXPECT_TRUE(desktop_.events("install-error").empty());
  EXPECT_FALSE(desktop_.events("install-progress").empty());
  EXPECT_EQ(load_settings(p_).games.at("demo").installed_build, "1.0");

  // Installed now: the check needs nothing, keys in the page's order.
  const Answer check = call("check_update", {{"game", "demo"}});
  ASSERT_TRUE(check.ok) << check.text;
  // The text itself is compared because the order of the keys counts. The sizes between the two
  // checked ends are left open.
  EXPECT_TRUE(
      check.text.starts_with("{\"channel\":\"release\",\"build\":\"1.0\",\"installed\":"
                             "\"1.0\",\"needed\":false,\"total_bytes\":"))
      << check.text;
  EXPECT_TRUE(
      check.text.ends_with(",\"download_bytes\":0,\"notes\":\"First.\",\"installed_notes\":"
                           "\"First.\",\"space_needed\":0,\"min_launcher\":null,"
                           "\"launcher_too_old\":false}"))
      << check.text;
}

TEST_F(InstallCommandsTest, WithoutAThreadForTheJobTheStartIsUndone) {
  // The start has already claimed the slot and named the game in the tray when the thread fails.
  // Both must be taken back, or the game would count as installing with no job that could ever end
  // it.
  host().start_thread = test::no_thread;
  EXPECT_EQ(call("start_install", {{"game", "demo"}, {"verify", false}}), error(kGeneralSentence));
  EXPECT_EQ(state().installing.get(), std::nullopt);
  EXPECT_EQ(state().installing_name.get(), std::nullopt);
  // One call when the game was named and one when the name was cleared again.
  EXPECT_EQ(desktop_.calls_of("update_tray_status").size(), 2u) << "named, then cleared";
  EXPECT_TRUE(desktop_.events("install-error").empty());
  // Threads again: the game installs.
  host().start_thread = start_task;
  EXPECT_EQ(call("start_install", {{"game", "demo"}, {"verify", false}}), value("null"));
  ASSERT_TRUE(wait_for_tasks());
  EXPECT_EQ(desktop_.events("install-done").size(), 1u);
}

TEST_F(InstallCommandsTest, ASlowUpdateCheckHoldsUpNoOtherCommand) {
  // With no `times` given, the delay is not limited to one request as in the tests that set it to
  // 1.
  server_->set_faults({{.path = "/downloads/demo/1.0/manifests/", .delay_ms = 1500}});
  auto slow = send("check_update", {{"game", "demo"}});
  // Gives the check time to reach the delayed request before the other commands are tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("get_view").ok);
  EXPECT_EQ(call("clear_chunks", {{"game", "demo"}}), value("0"));  // takes the central lock
  // The check has run for about 300 ms of a delay of 1500 ms, so a command that had to wait for it
  // would need around 1200 ms, well over the 700 allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(700));
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the check ended before the other command was tried";
  const Answer check = slow.get();
  ASSERT_TRUE(check.ok) << check.text;
  EXPECT_NE(check.text.find("\"needed\":true"), std::string::npos);
}

TEST_F(InstallCommandsTest, MovesAreRefusedIntoTheGamesOwnFolderAndAnswerTheLeftover) {
  const fs::path folder = folder_of("demo");
  write_bytes_here(folder / "game.bin", "bytes");
  write_bytes_here(folder / ".launcher/chunks/abc", "part");
  // A folder can't be moved into itself. The refusal comes before the target is created, as the
  // next check shows.
  EXPECT_EQ(call("move_game", {{"game", "demo"}, {"parent", (folder / "sub").string()}}),
            error("Choose a folder."));
  EXPECT_FALSE(fs::exists(folder / "sub"));
  EXPECT_EQ(call("move_game", {{"game", "demo"}, {"parent", "relative"}}),
            error("Choose a folder."));
  // The parent it already has: this succeeds without moving anything.
  EXPECT_EQ(call("move_game", {{"game", "demo"}, {"parent", folder.parent_path().string()}}),
            value("{\"leftover\":false}"));
  EXPECT_EQ(call("move_game", {{"game", "demo"}, {"parent", (dir_ / "moved").string()}}),
            value("{\"leftover\":false}"));
  // The move names the new parent; the game's folder keeps its own name below it.
  const fs::path moved = dir_ / "moved" / folder.filename();
  EXPECT_EQ(read_file(moved / "game.bin"), "bytes");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(state().app.settings.games.at("demo").install_dir, moved);
  // The parts moved along with the game: the 4 bytes of "part" are found in the new place. The
  // second call has nothing left to remove.
  EXPECT_EQ(call("clear_chunks", {{"game", "demo"}}), value("4"));
  EXPECT_EQ(call("clear_chunks", {{"game", "demo"}}), value("0"));
  EXPECT_EQ(call("move_game", {{"game", "other"}, {"parent", (dir_ / "moved").string()}}),
            error("Other isn't installed yet."));
}

TEST_F(InstallCommandsTest, AMoveWhoseOldFolderStaysInPartAnswersTheLeftover) {
  const fs::path folder = folder_of("demo");
  write_bytes_here(folder / "game.bin", "bytes");
  // In a subfolder of its own, so that making its folder read-only does not hold on to `game.bin`
  // as well.
  write_bytes_here(folder / "saves/kept.sav", "slot");
  {
    // The block ends the protection right after the move, so the checks below and the harness's
    // clean-up work on ordinary files.
    Unremovable stuck(folder / "saves/kept.sav");
    if (!stuck.why_not.empty()) GTEST_SKIP() << stuck.why_not;
    EXPECT_EQ(call("move_game", {{"game", "demo"}, {"parent", (dir_ / "moved").string()}}),
              value("{\"leftover\":true}"));
  }
  const fs::path moved = dir_ / "moved" / folder.filename();
  // Files that can't be removed from the old folder must not spoil the move: the new folder is
  // complete, including a copy of the stuck file, and the settings already name it.
  EXPECT_EQ(read_file(moved / "game.bin"), "bytes");
  EXPECT_EQ(read_file(moved / "saves/kept.sav"), "slot");
  EXPECT_EQ(state().app.settings.games.at("demo").install_dir, moved) << "the game lives there";
  EXPECT_EQ(load_settings(p_).games.at("demo").install_dir, moved);
  EXPECT_TRUE(fs::exists(folder / "saves/kept.sav")) << "what could not be removed stays";
  EXPECT_NE(read_file(log_path(p_))
                .find(fmt::format("] move_game demo -> {} leftover=true\n", moved.string())),
            std::string::npos)
      << read_file(log_path(p_));
}

TEST_F(InstallCommandsTest, RollbackAndUninstallAnswerTheViewAndRefuseABusyGame) {
  const fs::path folder = folder_of("demo");
  const testing::Update update;
  // Lays the folder out as after an update, with the new build in place and the earlier one kept
  // for a rollback.
  testing::swapped_in(folder, update);

  // The running game and the moving games are set by hand; no process or move is needed for the
  // refusals.
  state().running_game->set("demo");
  EXPECT_EQ(call("rollback", {{"game", "demo"}}), error("Close Demo first."));
  EXPECT_EQ(call("uninstall", {{"game", "demo"}}), error("Close Demo first."));
  state().running_game->set(std::nullopt);
  state().moving.set({"demo"});
  EXPECT_EQ(call("rollback", {{"game", "demo"}}), error("Wait for the move to finish."));
  state().moving.set({});
  EXPECT_EQ(read_install_index(folder), update.new_index) << "a refusal changes nothing";

  const Answer rolled = call("rollback", {{"game", "demo"}});
  ASSERT_TRUE(rolled.ok) << rolled.text;
  EXPECT_NE(rolled.text.find("\"installedBuild\":\"1.0\""), std::string::npos) << rolled.text;
  // Going back also holds the update, and this is saved and not only kept in memory.
  EXPECT_TRUE(load_settings(p_).games.at("demo").update_held);
  // The first rollback used up the earlier build, so a second one has nothing to go back to. The
  // expected text goes through `user_message`, as the reply does.
  EXPECT_EQ(call("rollback", {{"game", "demo"}}),
            error(user_message(message_error("there is no earlier build to go back to"))));

  const Answer removed = call("uninstall", {{"game", "demo"}});
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_NE(removed.text.find("\"installedBuild\":null"), std::string::npos) << removed.text;
  EXPECT_EQ(read_install_index(folder).build, std::nullopt);
  // The game keeps its entry in the settings, only without a build; `at` would throw if the entry
  // were gone.
  EXPECT_EQ(load_settings(p_).games.at("demo").installed_build, std::nullopt);
}

// Check files after an update mends the damaged file and keeps the earlier build: a rollback
// then brings back every file of 1.0 exactly.
TEST_F(InstallCommandsTest, CheckFilesAfterAnUpdateStillRollsBackToTheEarlierBuild) {
  const fs::path folder = folder_of("demo");
  auto run = [&](bool verify) {
    ASSERT_EQ(call("start_install", {{"game", "demo"}, {"verify", verify}}), value("null"));
    ASSERT_TRUE(wait_for_tasks());
  };
  run(false);
  // The beta channel offers build 1.1, which makes the next run an update over the installed 1.0.
  ASSERT_TRUE(call("save_game_settings", {{"game", "demo"}, {"channel", "beta"}}).ok);
  run(false);
  ASSERT_EQ(load_settings(p_).games.at("demo").installed_build, "1.1");

  write_bytes_here(folder / "data/world.pak", "damaged");
  run(true);
  const auto done = desktop_.events("install-done");
  // Three runs have each sent one event: the install, the update and the check. Index 2 is the
  // check, the only one with a damaged file to mend.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2]["repair"], true);
  EXPECT_EQ(done[2]["changedFiles"], 1);
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole contents of the file.
  EXPECT_TRUE(read_file(folder / "data/world.pak") == content_.new_files().at("data/world.pak"));

  const Answer rolled = call("rollback", {{"game", "demo"}});
  ASSERT_TRUE(rolled.ok) << rolled.text;
  EXPECT_NE(rolled.text.find("\"installedBuild\":\"1.0\""), std::string::npos) << rolled.text;
  for (const auto& [path, bytes] : content_.old_files()) {
    EXPECT_TRUE(read_file(folder / path) == bytes) << path;
  }
  EXPECT_TRUE(desktop_.events("install-error").empty());
}

// An install asked for while a rollback, an uninstall or a clear of the parts holds the game's
// folder is not claimed until that command is done with it, so its job never writes into files
// that are being changed; then it installs as usual.
TEST_F(InstallCommandsTest, AnInstallAskedForWhileTheFolderChangesWaitsForIt) {
  const fs::path folder = folder_of("demo");
  const testing::Update update;
  const char* commands[] = {"rollback", "uninstall", "clear_chunks"};
  // The three commands take turns, so each is tried four times: rounds 0, 3, 6 and 9 are
  // rollbacks, for example.
  for (size_t round = 0; round < 12; ++round) {
    const std::string command = commands[round % 3];
    SCOPED_TRACE(command + " round " + std::to_string(round));
    // The round before ended with a finished install, so the updated folder is laid out anew.
    fs::remove_all(folder);
    testing::swapped_in(folder, update);
    write_bytes_here(folder / ".launcher/chunks/abc", "part");
    // A new gate each round, because its count of arrivals starts at 0 and an opened gate never
    // closes again.
    test::StepGate gate;
    gate.hold(host(), command);
    auto changing = send(command, {{"game", "demo"}});
    ASSERT_TRUE(gate.wait_arrived());
    // Sent without waiting for the reply: it can't come before the gate opens.
    auto install = send("start_install", {{"game", "demo"}, {"verify", false}});
    // The start either waits for the central lock behind the held command, or has got past it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state().app_lock.in_line() < 2 && !state().installing.get() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(state().installing.get(), std::nullopt) << "claimed while the folder changed";
    // The held command and the start behind it make 2. This shows that the start is waiting for
    // the lock and has not merely been slow to begin.
    EXPECT_EQ(state().app_lock.in_line(), 2u);
    gate.open();
    EXPECT_TRUE(changing.get().ok);
    EXPECT_EQ(install.get(), value("null"));
    ASSERT_TRUE(wait_for_tasks());
    // Taken away only after all tasks have ended, so no command reads the hook while it is being
    // replaced.
    host().at_step = {};
    // The desktop keeps the events of earlier rounds, so after round 0 there is one, after round 1
    // two, and so on.
    ASSERT_EQ(desktop_.events("install-done").size(), round + 1);
    EXPECT_EQ(read_install_index(folder).build, "1.0");
  }
  EXPECT_TRUE(desktop_.events("install-error").empty());
}

TEST_F(InstallCommandsTest, WhileOneGameInstallsTheViewAndAnotherGamesRollbackGoAhead) {
  const fs::path other = folder_of("other");
  const testing::Update update;
  testing::swapped_in(other, update);

  // Holds the job back for 300 ms, so that the pause arrives before the job has got far.
  server_->set_faults({{.path = "/v1/launcher/games/", .delay_ms = 300, .times = 1}});
  ASSERT_EQ(call("start_install", {{"game", "demo"}, {"verify", false}}), value("null"));
  EXPECT_EQ(call("pause_install", {{"paused", true}}), value("null"));
  // Twice the server's delay, so the job has had its answer and stands at the pause by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the job waits, paused
  const auto begin = std::chrono::steady_clock::now();
  const Answer view = call("get_view");
  ASSERT_TRUE(view.ok);
  EXPECT_NE(view.text.find("\"busy\":\"demo\""), std::string::npos);
  ASSERT_TRUE(call("rollback", {{"game", "other"}}).ok);
  // The paused job goes on only when told to, so a command that waited for it would not come back
  // within this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(700));
  EXPECT_EQ(read_install_index(other), update.old_index);
  EXPECT_TRUE(desktop_.events("install-done").empty()) << "the job was still paused";

  // Stopping must also wake a paused job, or waiting for the tasks would not end.
  EXPECT_EQ(call("cancel_install"), value("null"));
  ASSERT_TRUE(wait_for_tasks());
  const auto stopped = desktop_.events("install-error");
  ASSERT_EQ(stopped.size(), 1u);
  // A stopped install is reported through the error event and marked as cancelled, which tells it
  // from a failure.
  EXPECT_EQ(stopped[0]["cancelled"], true);
  EXPECT_TRUE(load_settings(p_).games.at("demo").update_held);
}

}  // namespace
}  // namespace kvr::test
