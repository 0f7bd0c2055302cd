#include "app/shell/single_instance.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_layer.hpp"
#include "core/base/error.hpp"
#include "tests/app/shell/private_bus.hpp"
#include "tests/core/launch/scoped_env.hpp"
#include "tests/support/recording_desktop.hpp"

namespace kvr {
namespace {

using testing::BusPeer;
using testing::PrivateBus;

constexpr const char* kAppId = "com.example.kvr-test";
constexpr uid_t kNobody = 65534;

struct ProbeRun {
  bool started = false;
  std::string start_error;  // why it did not start
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};

// Runs `args` (a probe and its arguments), as the user nobody when asked, in `cwd` and with
// `env` when given.
ProbeRun spawn_probe(std::vector<std::string> args, bool as_nobody = false,
                     const char* cwd = nullptr, gchar** env = nullptr) {
  std::vector<gchar*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProbeRun run;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  const auto start = std::chrono::steady_clock::now();
  // Standard input is /dev/null, so a probe that became the first instance ends by itself.
  GSpawnChildSetupFunc drop_to_nobody = [](gpointer) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
  };
  run.started =
      g_spawn_sync(cwd, argv.data(), env, G_SPAWN_DEFAULT, as_nobody ? drop_to_nobody : nullptr,
                   nullptr, &out, &err, &wait_status, &error);
  if (error) {
    run.start_error = error->message;
    g_error_free(error);
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.out = out ? out : "";
  run.err = err ? err : "";
  g_free(out);
  g_free(err);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

// Starts the launcher stand-in as a later start would: its arguments after the app id.
ProbeRun run_probe(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {KVR_SINGLE_INSTANCE_PROBE, kAppId};
  args.insert(args.end(), extra.begin(), extra.end());
  ProbeRun run = spawn_probe(args);
  EXPECT_TRUE(run.started) << run.start_error;
  return run;
}

// The probe where the user nobody can reach it: the build folder may lie below a folder of
// mode 0700 (root's home, or what `mktemp -d` makes), so nobody runs a copy, from a folder of
// its own that goes with this object. The probe links only system libraries; the files that the
// sanitizers' options name (their suppressions) are copied too and the options pointed at them.
// `unreachable` says why nobody cannot run the copy, if it cannot.
class NobodysProbe {
 public:
  NobodysProbe() {
    char tmpl[] = "/tmp/kvr-probe-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      unreachable = std::string("no folder in /tmp: ") + std::strerror(errno);
      return;
    }
    folder_ = tmpl;
    std::error_code ec;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755), ec);
    std::filesystem::copy_file(KVR_SINGLE_INSTANCE_PROBE, path(), ec);
    if (!ec) std::filesystem::permissions(path(), std::filesystem::perms(0755), ec);
    if (ec) {
      unreachable = "cannot copy the probe to " + folder_ + ": " + ec.message();
      return;
    }
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (!value) continue;
      std::string options = value;
      const std::string key = "suppressions=";
      size_t at = options.find(key);
      if (at == std::string::npos) continue;
      at += key.size();
      size_t end = options.find(':', at);
      const std::string copy = folder_ + "/" + name + ".supp";
      std::filesystem::copy_file(options.substr(at, end - at), copy, ec);
      if (!ec) std::filesystem::permissions(copy, std::filesystem::perms(0644), ec);
      if (ec) {
        unreachable = "cannot copy the suppressions of " + std::string(name) + ": " + ec.message();
        return;
      }
      options.replace(at, end == std::string::npos ? std::string::npos : end - at, copy);
      options_.emplace_back(name, options);
    }
    // Without arguments the probe only ends with 2: that it does so as nobody shows it can run.
    const ProbeRun check = run({});
    if (!check.started || check.status != 2) {
      unreachable = "the user nobody cannot run the probe copied to " + path() + ": " +
                    (check.started ? "status " + std::to_string(check.status) + " " + check.err
                                   : check.start_error);
    }
  }
  ~NobodysProbe() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  NobodysProbe(const NobodysProbe&) = delete;
  NobodysProbe& operator=(const NobodysProbe&) = delete;

  std::string path() const { return folder_ + "/probe"; }
  // Runs the copy as nobody with these arguments, in the test's environment as it is now.
  ProbeRun run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {path()};
    argv.insert(argv.end(), args.begin(), args.end());
    gchar** env = g_get_environ();
    for (const auto& [name, value] : options_) env = g_environ_setenv(env, name, value.c_str(), 1);
    ProbeRun done = spawn_probe(argv, /*as_nobody=*/true, folder_.c_str(), env);
    g_strfreev(env);
    return done;
  }

  std::string unreachable;

 private:
  std::string folder_;
  std::vector<std::pair<const char*, std::string>> options_;  // sanitizer options for the copy
};

// Records each later start's arguments as the running launcher receives them.
class Calls {
 public:
  SecondInstanceHandler handler() {
    return [this](const std::vector<std::string>& args, const std::string& cwd) {
      std::lock_guard lock(mutex_);
      calls_.push_back({args, cwd});
    };
  }
  struct Call {
    std::vector<std::string> args;
    std::string cwd;
  };
  std::vector<Call> all() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST(SingleInstanceNames, NameAndPathFollowTheApplicationId) {
  struct Case {
    const char* id;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"com.palvorquillane.launcher", "com.palvorquillane.launcher.SingleInstance",
       "/com/palvorquillane/launcher/SingleInstance"},
      {"org.my-studio.game-hub", "org.my-studio.game-hub.SingleInstance",
       "/org/my_studio/game_hub/SingleInstance"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(single_instance_bus_name(c.id), c.name);
    EXPECT_EQ(single_instance_object_path(single_instance_bus_name(c.id)), c.path);
  }
}

TEST(SingleInstance, LaterStartHandsItsArgumentsOverAndExitsZeroQuickly) {
  PrivateBus bus;
  Calls calls;
  SingleInstance first(calls.handler());
  ASSERT_EQ(first.claim(kAppId, {"/opt/kvr/launcher"}, "/"), InstanceRole::First);

  // An argument that is not valid text arrives with the bad byte replaced, not as a failure.
  const ProbeRun run = run_probe({"--staging", "kvr://game/abc", "caf\xff"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");  // it never went on to run as a launcher of its own
  EXPECT_LT(run.took, std::chrono::seconds(5));

  // The answer came after the handler, so the call is recorded by now.
  const auto got = calls.all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{KVR_SINGLE_INSTANCE_PROBE, kAppId, "--staging",
                                                   "kvr://game/abc", "caf\xef\xbf\xbd"}));
  EXPECT_EQ(got[0].cwd, current_folder_text());
}

TEST(SingleInstance, NameIsFreeAgainOnceTheFirstInstanceEnds) {
  PrivateBus bus;
  {
    Calls calls;
    SingleInstance first(calls.handler());
    ASSERT_EQ(first.claim(kAppId, {}, ""), InstanceRole::First);
  }
  const ProbeRun run = run_probe({});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "first\n");
}

TEST(SingleInstance, OwnerThatAnswersAnErrorMakesTheLaterStartFail) {
  PrivateBus bus;
  BusPeer stub;
  const std::string name = single_instance_bus_name(kAppId);
  stub.serve(name, single_instance_object_path(name),
             "<interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
             "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface>",
             [](const char*, const char*, GVariant*, GDBusMethodInvocation* invocation) {
               g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused",
                                                          "not today");
             });

  const ProbeRun run = run_probe({"kvr://library"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("forwarding the arguments to the running instance failed"),
            std::string::npos)
      << run.err;

  // The same failure in-process is an Error, not a hand-off.
  Calls calls;
  SingleInstance later(calls.handler());
  EXPECT_THROW(later.claim(kAppId, {"x"}, ""), Error);
}

TEST(SingleInstance, CallsFromAnotherUserAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  NobodysProbe probe;
  if (!probe.unreachable.empty()) GTEST_SKIP() << probe.unreachable;
  PrivateBus bus(/*any_user=*/true);
  Calls calls;
  SingleInstance first(calls.handler());
  ASSERT_EQ(first.claim(kAppId, {}, ""), InstanceRole::First);
  const ProbeRun run = probe.run({kAppId, "kvr://game/abc"});
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_EQ(run.status, 101) << run.out << run.err;
  EXPECT_NE(run.err.find("another user"), std::string::npos) << run.err;
  EXPECT_TRUE(calls.all().empty());
}

TEST(SingleInstance, WithoutAReachableBusEveryStartRunsUnguarded) {
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvr-no-bus");
  Calls calls;
  SingleInstance one(calls.handler());
  SingleInstance two(calls.handler());
  EXPECT_EQ(one.claim(kAppId, {}, ""), InstanceRole::Unguarded);
  EXPECT_EQ(two.claim(kAppId, {}, ""), InstanceRole::Unguarded);
  const ProbeRun run = run_probe({"kvr://library"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "unguarded\n");
  env.set("DBUS_SESSION_BUS_ADDRESS", "not an address");
  SingleInstance three(calls.handler());
  EXPECT_EQ(three.claim(kAppId, {}, ""), InstanceRole::Unguarded);
  EXPECT_TRUE(calls.all().empty());
}

TEST(SingleInstance, LaterStartsLinkIsPendingUntilThePageTakesItOnce) {
  PrivateBus bus;
  AppState state{App{}};
  test::RecordingDesktop desktop;
  SingleInstance first([&](const std::vector<std::string>& args, const std::string&) {
    on_second_instance(state, desktop, args);
  });
  ASSERT_EQ(first.claim(kAppId, {"/opt/kvr/launcher"}, "/"), InstanceRole::First);
  ASSERT_EQ(run_probe({"kvr://game/abc"}).status, 0);
  EXPECT_EQ(desktop.events("deep-link"), (std::vector<json::Value>{"game:abc"}));

  CommandHost host{state, desktop};
  auto take = [&] {
    std::promise<std::string> answer;
    dispatch_command(host, "take_deep_link", json::Value::object(),
                     {[&](const std::string& v) { answer.set_value(v); },
                      [&](const std::string& e) { answer.set_value("error " + e); }});
    return answer.get_future().get();
  };
  EXPECT_EQ(take(), "\"game:abc\"");
  EXPECT_EQ(take(), "null");
}

TEST(OnSecondInstance, FirstLinkBecomesPendingAndGoesToThePageAndTheWindowComesForward) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> pending;  // "library" or the game id; none: unchanged
    std::vector<json::Value> events;
  };
  const Case cases[] = {
      {"no arguments: only the window", {"/opt/kvr"}, std::nullopt, {}},
      {"flags change nothing", {"/opt/kvr", "--staging", "--token-file", "/t"}, std::nullopt, {}},
      {"a game link", {"/opt/kvr", "--staging", "kvr://game/abc"}, "abc", {"game:abc"}},
      {"only the first accepted link counts",
       {"/opt/kvr", "kvr://game/a.b", "kvr://library", "kvr://game/abc"},
       "library",
       {"library"}},
  };
  for (const Case& c : cases) {
    AppState state{App{}};
    state.pending_deep_link.set(DeepLink{"earlier"});
    test::RecordingDesktop desktop;
    on_second_instance(state, desktop, c.args);
    const std::optional<DeepLink> pending = state.pending_deep_link.get();
    ASSERT_TRUE(pending) << c.what;
    EXPECT_EQ(pending->game.value_or("library"), c.pending.value_or("earlier")) << c.what;
    EXPECT_EQ(desktop.events("deep-link"), c.events) << c.what;
    EXPECT_EQ(desktop.calls_of("show_main_window").size(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace kvr
