// Calls commands by name as the shell does, over a state of the test's own: its own data, game
// data and token locations, a recording desktop, and replies collected as futures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/commands/command_layer.hpp"
#include "app/commands/command_tasks.hpp"
#include "core/state/app.hpp"
#include "core/state/app_state.hpp"
#include "tests/support/recording_desktop.hpp"

namespace kvr::test {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::string text;  // the JSON text of a value, or the error text
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "value " : "error ") << a.text;
}
inline Answer value(std::string text) { return {true, std::move(text)}; }
inline Answer error(std::string text) { return {false, std::move(text)}; }

inline const std::string kGeneralSentence =
    "Something went wrong. Try again, and if it keeps happening, contact support from Settings.";

// A thread starter for CommandHost that can make no thread, as when the system has none left.
inline void no_thread(std::function<void()>) {
  throw std::system_error(EAGAIN, std::generic_category(), "no thread");
}

// Holds a command at its step (CommandHost::at_step) until the test opens the gate, so a race
// test knows where the command stands without sleeping. A gate that goes away opens; its hook
// stays valid for a command still running.
class StepGate {
 public:
  ~StepGate() { open(); }

  // Holds the `nth` arrival (from 0) of `command` at its step; the others pass.
  void hold(CommandHost& host, std::string command, int nth = 0) {
    host.at_step = [s = s_, command = std::move(command), nth](std::string_view step) {
      if (step != command) return;
      std::unique_lock lock(s->mutex);
      if (s->seen++ != nth) return;
      s->arrived = true;
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return s->open; });
    };
  }
  bool wait_arrived(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(s_->mutex);
    return s_->changed.wait_for(lock, limit, [&] { return s_->arrived; });
  }
  void open() {
    std::lock_guard lock(s_->mutex);
    s_->open = true;
    s_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int seen = 0;
    bool arrived = false;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class CommandHarness : public ::testing::Test {
 protected:
  CommandHarness() {
    char tmpl[] = "/tmp/kvr-commands-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    p_ = product();
    p_.env_prefix = "KVRCMDTEST";
    ::setenv("KVRCMDTEST_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::setenv("KVRCMDTEST_GAME_DATA_DIR", (dir_ / "gamedata").c_str(), 1);
    ::unsetenv("KVRCMDTEST_TOKEN_FILE");
  }
  ~CommandHarness() override {
    // Every task ends before the state it uses goes away.
    EXPECT_TRUE(wait_for_tasks());
    host_.reset();
    state_.reset();
    ::unsetenv("KVRCMDTEST_DATA_DIR");
    ::unsetenv("KVRCMDTEST_GAME_DATA_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds the state from an App (by default a fresh load of the test's folders).
  void start(std::optional<App> app = std::nullopt) {
    if (!app) app = load_app(std::nullopt, p_);
    state_ = std::make_unique<AppState>(std::move(*app));
    host_ = std::make_unique<CommandHost>(CommandHost{*state_, desktop_, p_});
  }
  AppState& state() {
    if (!state_) start();
    return *state_;
  }
  CommandHost& host() {
    state();
    return *host_;
  }

  // Sends a call; the future holds its one reply. `handled` tells whether the layer took it.
  std::future<Answer> send(const std::string& name, const json::Value& args = json::Value::object(),
                           const CommandTable* table = nullptr, bool* handled = nullptr) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto replied = std::make_shared<std::atomic<int>>(0);
    Reply reply{[promise, replied](const std::string& v) {
                  if (replied->fetch_add(1) == 0) promise->set_value(value(v));
                },
                [promise, replied](const std::string& e) {
                  if (replied->fetch_add(1) == 0) promise->set_value(error(e));
                }};
    const bool taken = table ? dispatch_command(*table, host(), name, args, reply)
                             : dispatch_command(host(), name, args, reply);
    if (handled) *handled = taken;
    if (!taken) promise->set_value(error(command_not_found_text(name)));
    return promise->get_future();
  }

  // Sends a call and waits for its reply.
  Answer call(const std::string& name, const json::Value& args = json::Value::object(),
              const CommandTable* table = nullptr) {
    auto f = send(name, args, table);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no reply";
      return error("no reply");
    }
    return f.get();
  }

  fs::path dir_;
  Product p_;
  RecordingDesktop desktop_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<CommandHost> host_;
};

}  // namespace kvr::test
