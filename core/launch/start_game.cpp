#include "core/launch/start_game.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/desktop/installed_executable.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"
#include "core/local/settings.hpp"
#include "core/state/games.hpp"

extern char** environ;

namespace kvr {
namespace fs = std::filesystem;

namespace {

// The launcher's environment with the game's three variables replaced. Built only for the
// child: the token never enters the launcher's own environment.
std::vector<std::string> game_environment(const Game& game, const std::string& api,
                                          const std::string& channel,
                                          const std::optional<std::string>& token) {
  const std::string prefix = game.contract.env_prefix + "_";
  const std::string names[] = {prefix + "API", prefix + "CHANNEL", prefix + "TOKEN"};
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& n : names) replaced = replaced || name == n;
    if (!replaced) out.emplace_back(text);
  }
  out.push_back(names[0] + "=" + api);
  out.push_back(names[1] + "=" + channel);
  if (token) out.push_back(names[2] + "=" + *token);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void make_runnable_file(const fs::path& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) throw system_error(errno);
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0111) != 0) return;
  if (::chmod(exe.c_str(), mode | 0755) != 0) throw system_error(errno);
}

// The spawn's file actions and attributes, released however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

pid_t spawn(const fs::path& exe, const fs::path& workdir, std::vector<std::string> argv,
            std::vector<std::string> env) {
  SpawnSetup setup;
  // The game shares the launcher's standard streams and nothing else: every other descriptor
  // (sockets, files, the web view's pipes) is closed in the child.
  int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, workdir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // A game starts with no signal blocked and every handler at its default, whatever the shell's
  // threads had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) throw system_error(rc);
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
  if (rc != 0) throw system_error(rc);
  return pid;
}

int64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

}  // namespace

std::optional<int> GameProcess::wait() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_ || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

GameProcess start_game(const Game& game, const fs::path& install_dir, Environment environment,
                       const std::optional<std::string>& token, const std::string& channel,
                       const Product& p) {
  std::optional<fs::path> found = installed_executable(game, install_dir);
  if (!found) throw Error(NotInstalled{game.name});
  // Absolute, because the child changes into the executable's folder before it starts it.
  const fs::path exe = fs::absolute(*found);
  make_runnable_file(exe);

  std::vector<std::string> argv{exe.native()};
  if (game.build.pass_data_dir_arg) {
    // The folder's own bytes, so a name that is not valid text still reaches the game intact.
    argv.push_back(
        replace_all(*game.build.pass_data_dir_arg, "{dataDir}", game_data_dir(game, p).native()));
  }
  fs::path workdir = exe.has_parent_path() ? exe.parent_path() : install_dir;
  std::vector<std::string> env =
      game_environment(game, p.environment(environment).api, channel, token);
  return with_context(fmt::format("start {}", exe.string()), [&] {
    return GameProcess(spawn(exe, workdir, std::move(argv), std::move(env)));
  });
}

GameProcess launch_game(App& app, const Game& game, const Product& p) {
  GameProcess child =
      start_game(game, game_install_dir(app.settings, game, p), app.settings.environment,
                 app.api.token, effective_channel(app, game), p);
  game_settings_entry(app.settings, game.id).last_played_at = now_seconds();
  app.settings.last_game = game.id;
  try {
    write_settings(app.settings, p);
  } catch (const Error& e) {
    // The game runs; the values stay in memory and reach the file with the next write.
    append_log(fmt::format("launch {}: settings not saved: {}", game.id, e.debug()), p);
  }
  return child;
}

}  // namespace kvr
