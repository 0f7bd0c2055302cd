/*
 * Launches a real shell script through start_game and launch_game and checks what the child
 * process was given and how its end is reported. The script writes its environment, arguments,
 * folder and descriptor state to files, which may be read once wait() has returned or, for a held
 * script, once wait_started() has. The fixture's start() passes token and environment directly,
 * while the launch_game tests take them from an App and also check the saved settings. Failed
 * starts are told apart by the kind and text of the Error.
 */
#include "core/launch/start_game.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/local/settings.hpp"
#include "tests/core/launch/script_game.hpp"

// Has to be declared at global scope; inside namespace kvr it would name a different variable.
extern char** environ;

namespace kvr {
namespace {
namespace fs = std::filesystem;

// The mask drops the file-type bits, so the result compares directly with a value such as 0755.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Searches whole NAME=value entries, so a token that leaked under another variable name is found
// too.
bool launcher_environment_mentions(std::string_view text) {
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).find(text) != std::string_view::npos) return true;
  }
  return false;
}

class StartGameTest : public ::testing::Test {
 protected:
  GameProcess start(const std::optional<std::string>& token,
                    Environment env = Environment::Production) {
    return start_game(s_.game(), s_.install(), env, token, "beta", s_.product());
  }
  test::ScriptGame s_;
};

TEST_F(StartGameTest, TheGameGetsItsThreeVariablesAndTheTokenStaysInTheChild) {
  s_.set_env("SCRIPT_API", "https://stale.example");
  s_.unset_env("SCRIPT_TOKEN");
  // Set before the start, or the script could end before its /proc entry is read.
  s_.hold();
  GameProcess child = start("secret-token-1");
  s_.wait_started();
  // While the game runs, its own environment block holds the token and the launcher's does not.
  std::string proc = read_file(fs::path("/proc") / std::to_string(child.pid()) / "environ");
  // Entries in the block end with a zero byte; including it makes the value match exactly and not
  // as the start of a longer one.
  EXPECT_NE(proc.find(std::string("SCRIPT_TOKEN=secret-token-1") + '\0'), std::string::npos);
  EXPECT_FALSE(launcher_environment_mentions("secret-token-1"));
  EXPECT_EQ(std::getenv("SCRIPT_TOKEN"), nullptr);
  s_.release();
  EXPECT_EQ(child.wait(), 0);

  auto seen = s_.environ_seen();
  EXPECT_EQ(seen["SCRIPT_API"], s_.product().environments.production.api);
  EXPECT_EQ(seen["SCRIPT_CHANNEL"], "beta");
  EXPECT_EQ(seen["SCRIPT_TOKEN"], "secret-token-1");
  EXPECT_EQ(seen["KVRLAUNCHTEST_OUT"], s_.out().string());  // the rest is inherited
}

TEST_F(StartGameTest, SignedOutTheInheritedTokenIsRemoved) {
  s_.set_env("SCRIPT_TOKEN", "left-over");
  EXPECT_EQ(start(std::nullopt, Environment::Staging).wait(), 0);
  auto seen = s_.environ_seen();
  // count() tells a variable that is absent from one that is set but empty, which operator[] would
  // not.
  EXPECT_EQ(seen.count("SCRIPT_TOKEN"), 0u);
  EXPECT_EQ(seen["SCRIPT_API"], s_.product().environments.staging.api);
  EXPECT_STREQ(std::getenv("SCRIPT_TOKEN"), "left-over");  // the launcher's own is untouched
}

TEST_F(StartGameTest, DataFolderArgumentIsOneArgumentOfTheFoldersBytes) {
  // A folder name that is not valid text must reach the game byte for byte.
  const fs::path data = s_.root() / "game \xff data";
  // This override would win over XDG_DATA_HOME, so it has to go for the folder below to count.
  s_.unset_env("KVRLAUNCHTEST_GAME_DATA_DIR");
  s_.set_env("XDG_DATA_HOME", data.string());
  const std::string folder = (data / "Script").string();
  struct Case {
    std::optional<std::string> arg;
    std::vector<std::string> want;
  };
  // Each placeholder is replaced, even twice in one argument, and the space in the folder name
  // must not split it. Without a template the script gets no arguments at all, so the args file is
  // empty and split0 gives an empty list.
  const Case cases[] = {
      {"--data={dataDir}", {"--data=" + folder}},
      {"{dataDir}|{dataDir}", {folder + "|" + folder}},
      {"--plain", {"--plain"}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    s_.game().build.pass_data_dir_arg = c.arg;
    EXPECT_EQ(start(std::nullopt).wait(), 0);
    EXPECT_EQ(s_.args(), c.want) << c.arg.value_or("(none)");
  }
}

TEST_F(StartGameTest, RunsInTheExecutablesFolderWithoutTheLaunchersDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // The script looks for this number under its own /proc fd folder. A plain pipe end survives
  // exec, so "closed" shows that the start itself keeps it from the child.
  s_.set_env("KVRLAUNCHTEST_FD", std::to_string(fds[0]));
  EXPECT_EQ(start(std::nullopt).wait(), 0);
  EXPECT_EQ(s_.read("fd"), "closed\n");
  EXPECT_EQ(s_.read("pwd"), (s_.install() / "bin").string() + "\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(StartGameTest, AnExecutableWithoutAnyExecuteBitIsMadeRunnable) {
  const struct {
    mode_t before, after;
  } cases[] = {{0644, 0755}, {0600, 0755}, {0700, 0700}, {0744, 0744}, {0701, 0701}};
  // One execute bit for anyone is enough to leave the mode alone, so 0701 stays 0701. With none
  // the mode is set outright: 0600 becomes 0755, where adding execute bits would give 0711.
  for (const auto& c : cases) {
    s_.write_script(c.before);
    EXPECT_EQ(start(std::nullopt).wait(), 0);
    EXPECT_EQ(mode_of(s_.exe()), c.after) << std::oct << c.before;
  }
}

TEST_F(StartGameTest, ExitStatusOrNoneWhenASignalEndsIt) {
  s_.set_exit_code(3);
  EXPECT_EQ(start(std::nullopt).wait(), 3);
  // The exit-code file still holds 3, so an empty result below cannot be a status the script
  // chose. Holding it keeps it alive until the signal arrives.
  s_.hold();
  GameProcess child = start(std::nullopt);
  s_.wait_started();
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.wait(), std::nullopt);
}

TEST_F(StartGameTest, NoExecutableInsideTheFolderIsNotInstalled) {
  // The file exists, so the two candidates that lead to it are refused for lying outside the
  // install folder.
  std::ofstream(s_.root() / "outside") << "#!/bin/sh\n";
  const std::vector<std::vector<std::string>> candidates = {
      {}, {"../outside"}, {(s_.root() / "outside").string()}, {"missing"}};
  for (const auto& c : candidates) {
    s_.game().linux = PlatformBuild{c};
    try {
      start(std::nullopt);
      ADD_FAILURE() << "started " << (c.empty() ? "" : c.front());
    } catch (const Error& e) {
      EXPECT_TRUE(e.is<NotInstalled>());
      EXPECT_EQ(user_message(e), "Script Game isn't installed in this folder yet.");
    }
  }
  s_.game().linux.reset();
  EXPECT_THROW(start(std::nullopt), Error);
}

TEST_F(StartGameTest, AFailedStartCarriesTheExecutablesPath) {
  // The file has the ELF magic but no usable header, so exec fails although the mode allows it.
  // The caller must see that as an exception from the start and not as an exit status.
  std::ofstream(s_.exe()) << "\x7f"
                             "ELF but not really";
  ::chmod(s_.exe().c_str(), 0755);
  try {
    start(std::nullopt);
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "start " + s_.exe().string());
    EXPECT_TRUE(e.is<SystemError>());
  }
}

TEST_F(StartGameTest, LaunchGameUsesTheAppAndRecordsTheLastPlay) {
  App app{new_api_client(Environment::Production, "app-token", s_.product()), Settings{},
          Catalogue{}};
  s_.game().channels = {ChannelInfo{"release", "Release", ""}, ChannelInfo{"beta", "Beta", ""}};
  game_settings_entry(app.settings, "script").channel = "beta";
  game_settings_entry(app.settings, "script").install_dir = s_.install();
  // Whole seconds, so the launch may fall in the same one; hence the comparison with "at least"
  // below.
  const int64_t before = ::time(nullptr);
  EXPECT_EQ(launch_game(app, s_.game(), s_.product()).wait(), 0);

  auto seen = s_.environ_seen();
  EXPECT_EQ(seen["SCRIPT_TOKEN"], "app-token");
  EXPECT_EQ(seen["SCRIPT_CHANNEL"], "beta");
  EXPECT_EQ(app.settings.last_game, "script");
  ASSERT_TRUE(app.settings.games["script"].last_played_at);
  EXPECT_GE(*app.settings.games["script"].last_played_at, before);
  // Read back from disk, which shows that the launch saved the settings and did not just change
  // the App in memory.
  Settings saved = load_settings(s_.product());
  EXPECT_EQ(saved.last_game, "script");
  EXPECT_EQ(saved.games["script"].last_played_at, app.settings.games["script"].last_played_at);
}

TEST_F(StartGameTest, LaunchGameThatCannotStartChangesNothing) {
  App app{new_api_client(Environment::Production, std::nullopt, s_.product()), Settings{},
          Catalogue{}};
  // This folder is never created, so the launch fails before there is a play to record.
  game_settings_entry(app.settings, "script").install_dir = s_.root() / "empty";
  EXPECT_THROW(launch_game(app, s_.game(), s_.product()), Error);
  EXPECT_EQ(app.settings.last_game, std::nullopt);
  EXPECT_FALSE(app.settings.games["script"].last_played_at);
  EXPECT_FALSE(fs::exists(s_.root() / "data" / "launcher-settings.json"));
}

}  // namespace
}  // namespace kvr
