#include "app/shell/single_instance.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_layer.hpp"
#include "core/error.hpp"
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
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};

// Starts the launcher stand-in as a later start would: its arguments after the app id.
ProbeRun run_probe(const std::vector<std::string>& extra, bool as_nobody = false) {
  std::vector<std::string> args = {KVR_SINGLE_INSTANCE_PROBE, kAppId};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<gchar*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProbeRun run;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  const auto start = std::chrono::steady_clock::now();
  // Standard input is /dev/null, so a probe that became the first instance ends by itself.
  GSpawnChildSetupFunc drop_to_nobody = [](gpointer) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
  };
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT,
                           as_nobody ? drop_to_nobody : nullptr, nullptr, &out, &err, &wait_status,
                           nullptr));
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.out = out ? out : "";
  run.err = err ? err : "";
  g_free(out);
  g_free(err);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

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
  PrivateBus bus(/*any_user=*/true);
  Calls calls;
  SingleInstance first(calls.handler());
  ASSERT_EQ(first.claim(kAppId, {}, ""), InstanceRole::First);
  const ProbeRun run = run_probe({"kvr://game/abc"}, /*as_nobody=*/true);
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
