/*
 * Checks how a command name and its JSON arguments become one reply: arguments are decoded, the
 * body runs, and a failure is turned into the text the page may show. Some tests pass a small
 * table of their own to `call` or `send`, others use the launcher's real commands. A table entry
 * is either the body itself or a decoder that takes the arguments and returns the body, so a bad
 * call can be refused before the command's work begins. The last test covers the central lock,
 * which tasks must get in the order they asked for it.
 */
#include "app/commands/command_layer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/app/commands/command_harness.hpp"

namespace kvr {
namespace {

using test::Answer;
using test::error;
using test::value;
using namespace std::chrono_literals;

// One command per argument kind, echoing what it decoded.
CommandTable echo_table() {
  CommandTable t;
  // The outer function decodes, the inner one is the body. `out` is captured by value because the
  // decoder has returned by the time the body runs.
  t.add("echo", Runs::Task, [](const Args& a) -> CommandBody {
    json::Value out = json::Value::object();
    out["name"] = a.text("name");
    out["on"] = a.flag("on");
    // A missing key and an explicit null both decode to nothing, so neither shows up in the echo.
    if (auto v = a.optional_text("note")) out["note"] = *v;
    if (auto v = a.optional_flag("maybe")) out["maybe"] = *v;
    if (auto v = a.optional_count("limit")) out["limit"] = *v;
    return [out](CommandHost&) { return reply_json(out); };
  });
  return t;
}

class CommandLayer : public test::CommandHarness {};

TEST_F(CommandLayer, ArgumentsAreDecodedOrRefusedWithTheFixedTexts) {
  const CommandTable table = echo_table();
  struct Case {
    const char* args;
    Answer answer;
  };
  // The limits of u64 are covered on both sides: 18446744073709551615 is the largest value and
  // passes, while one more no longer fits an integer, is parsed as a floating point number and is
  // refused as one. The expected replies have their keys sorted, so `limit` comes first although
  // the echo adds it last.
  const Case cases[] = {
      {R"({"name":"a","on":true})", value(R"({"name":"a","on":true})")},
      {R"({"name":"a","on":false,"note":null,"maybe":null,"limit":null})",
       value(R"({"name":"a","on":false})")},
      {R"({"name":"a","on":true,"note":"n","maybe":false,"limit":0})",
       value(R"({"limit":0,"maybe":false,"name":"a","note":"n","on":true})")},
      {R"({"name":"a","on":true,"limit":18446744073709551615})",
       value(R"({"limit":18446744073709551615,"name":"a","on":true})")},
      {R"({"on":true})", error("command echo missing required key name")},
      {R"({"name":"a"})", error("command echo missing required key on")},
      {R"({"name":null,"on":true})",
       error("invalid args `name` for command `echo`: invalid type: null, expected a string")},
      {R"({"name":"a","on":"x"})",
       error("invalid args `on` for command `echo`: invalid type: string \"x\", expected a "
             "boolean")},
      {R"({"name":"a","on":true,"limit":-1})",
       error("invalid args `limit` for command `echo`: invalid value: integer `-1`, expected "
             "u64")},
      {R"({"name":"a","on":true,"limit":1.5})",
       error("invalid args `limit` for command `echo`: invalid type: floating point `1.5`, "
             "expected u64")},
      {R"({"name":"a","on":true,"limit":"x"})",
       error("invalid args `limit` for command `echo`: invalid type: string \"x\", expected "
             "u64")},
      {R"({"name":"a","on":true,"limit":18446744073709551616})",
       error("invalid args `limit` for command `echo`: invalid type: floating point "
             "`1.8446744073709552e+19`, expected u64")},
      {R"({"name":"a","on":true,"note":7})",
       error("invalid args `note` for command `echo`: invalid type: integer `7`, expected a "
             "string")},
      {R"({"name":"a","on":true,"maybe":1})",
       error("invalid args `maybe` for command `echo`: invalid type: integer `1`, expected a "
             "boolean")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("echo", json::parse(c.args), &table), c.answer) << c.args;
  }
}

TEST_F(CommandLayer, ARefusedCallNeverRunsItsCommand) {
  std::atomic<int> runs{0};
  CommandTable t;
  t.add("work", Runs::Task, [&](const Args& a) -> CommandBody {
    // The value is not used; asking for it is what makes the key required. Without the key the
    // call is refused here, before a body exists, and `runs` stays 0.
    a.text("game");
    return [&](CommandHost&) {
      ++runs;
      return reply_null();
    };
  });
  EXPECT_EQ(call("work", json::Value::object(), &t),
            error("command work missing required key game"));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(call("work", {{"game", "g"}}, &t), value("null"));
  EXPECT_EQ(runs, 1);
}

TEST_F(CommandLayer, FailuresAreRoutedToTheirOneText) {
  const std::string general =
      "Something went wrong. Try again, and if it keeps happening, contact support from Settings.";
  CommandTable t;
  // An own message without any pass-through phrase: the page still gets it as written.
  t.add("own", Runs::Task,
        [](CommandHost&) -> std::string { throw CommandError::own("Stop the game first."); });
  t.add("no_game", Runs::Task, [](CommandHost& h) { return find_game(h.state, "nope").id; });
  // The same kind under context layers is still found.
  t.add("no_game_deep", Runs::Task, [](CommandHost&) -> std::string {
    with_context("launch x", [] { throw Error(NoSuchGame{}); });
    return "";
  });
  // A plain message is passed on only if it holds a known phrase. This one does not, so the page
  // gets the general sentence; the next one does and arrives as written.
  t.add("plain", Runs::Task,
        [](CommandHost&) -> std::string { throw message_error("there is no earlier build"); });
  t.add("phrase", Runs::Task, [](CommandHost&) -> std::string {
    throw message_error("That folder is already in use by another game.");
  });
  t.add("offline", Runs::Task,
        [](CommandHost&) -> std::string { throw Error(ApiError::network("refused")); });
  // Commands that run at once have their failures caught too: the exception becomes a reply and
  // does not leave the dispatch call.
  t.add("other", Runs::AtOnce,
        [](CommandHost&) -> std::string { throw std::runtime_error("vector too long"); });
  t.add("own_at_once", Runs::AtOnce,
        [](CommandHost&) -> std::string { throw CommandError::own("Nothing to do."); });

  EXPECT_EQ(call("own", json::Value::object(), &t), error("Stop the game first."));
  EXPECT_EQ(call("no_game", json::Value::object(), &t), error("That game isn't in your library."));
  EXPECT_EQ(call("no_game_deep", json::Value::object(), &t),
            error("That game isn't in your library."));
  EXPECT_EQ(call("plain", json::Value::object(), &t), error(general));
  EXPECT_EQ(call("phrase", json::Value::object(), &t),
            error("That folder is already in use by another game."));
  // The expected text comes from `user_message`, so this checks that the layer uses that function
  // and does not fix the wording here.
  EXPECT_EQ(call("offline", json::Value::object(), &t),
            error(user_message(Error(ApiError::network("refused")))));
  EXPECT_EQ(call("other", json::Value::object(), &t), error(general));
  EXPECT_EQ(call("own_at_once", json::Value::object(), &t), error("Nothing to do."));
}

TEST_F(CommandLayer, UnknownNamesAreNotHandled) {
  // Near misses of real names: another case, a trailing space, a cut-off end. Names must match
  // exactly.
  for (const char* name : {"Get_view", "get_view ", "", "no_such_command", "start_instal"}) {
    // Starts as true, so a false afterwards must have been written by `send`.
    bool handled = true;
    auto answer = send(name, json::Value::object(), nullptr, &handled);
    EXPECT_FALSE(handled) << name;
    // For a call the layer did not take, `send` fills the future itself with
    // `command_not_found_text`, so this compares that function's text.
    EXPECT_EQ(answer.get(), error(std::string("Command ") + name + " not found"));
  }
}

TEST_F(CommandLayer, FindGameCopiesTheGameOrFailsWithNoSuchGame) {
  // No catalogue is loaded yet. That must give the same failure as an unknown id.
  App app{new_api_client(Environment::Production, std::nullopt, p_), Settings{}, std::nullopt};
  start(std::move(app));
  // True only if an Error of the kind NoSuchGame was thrown; returning normally gives false.
  EXPECT_TRUE([&] {
    try {
      find_game(state(), "a");
    } catch (const Error& e) {
      return e.is<NoSuchGame>();
    }
    return false;
  }());
  Catalogue c;
  c.games.resize(2);
  // Two ids that differ only in case, so a lookup that ignored case could return the wrong game.
  c.games[0].id = "a";
  c.games[0].name = "First";
  c.games[1].id = "A";
  state().app.catalogue = c;
  Game g = find_game(state(), "a");
  EXPECT_EQ(g.name, "First");
  // The result is the caller's own copy: renaming it must leave the catalogue's entry at "First".
  g.name = "changed";
  EXPECT_EQ(state().app.catalogue->games[0].name, "First");
  EXPECT_EQ(find_game(state(), "A").id, "A");
}

TEST_F(CommandLayer, GetProductAnswersAtOnceAndTheSameEveryTime) {
  bool handled = false;
  auto first = send("get_product", json::Value::object(), nullptr, &handled);
  ASSERT_TRUE(handled);
  // Answered before dispatch returned: nothing to wait for.
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  const Answer a = first.get();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(call("get_product"), a);
  ASSERT_TRUE(a.text.starts_with(R"({"product":{)"));
  const json::Value v = json::parse(a.text);
  EXPECT_EQ(v["product"]["version"], p_.version);
  EXPECT_TRUE(v["mark"].get<std::string>().starts_with("<svg "));
  EXPECT_NE(v["mark"].get<std::string>().find("#c9a24a"), std::string::npos);
  // The order of the keys is looked up in the text, because json::Value sorts its keys and the
  // parsed reply can no longer show it. In the text `logo` stands before `mark`.
  EXPECT_NE(a.text.find(R"(,"logo":)"), std::string::npos);
  EXPECT_LT(a.text.find(R"(,"logo":)"), a.text.find(R"(,"mark":)"));
}

TEST_F(CommandLayer, QuitAppAsksTheShellToExitWithZero) {
  auto answer = send("quit_app");
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), value("null"));
  // Exactly one request was made, and it carried the exit code 0.
  EXPECT_EQ(desktop_.calls_of("request_exit"), std::vector<json::Value>{0});
}

TEST_F(CommandLayer, QuitAppEndsTheProcessWhenTheShellCannotTakeTheRequest) {
  desktop_.exit_accepted = false;
  // Builds the state before the exit test starts its child process, so that only `quit_app` itself
  // runs inside the checked statement.
  host();
  // `quit_app` has to end the process itself with 0. If it returned, the next statement would end
  // it with 3 and the test would fail.
  EXPECT_EXIT(
      {
        send("quit_app");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A gate that a test opens when it wants the lock holder to go on.
struct Gate {
  // The flag stays set after `release`, so a `wait` that starts later passes at once, and a
  // wake-up without cause goes back to waiting.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST_F(CommandLayer, WaitersGetTheCentralLockInTheOrderTheyAskedAndLockFreeCommandsRunMeanwhile) {
  Gate gate;
  std::atomic<bool> holding{false};
  std::mutex order_mutex;
  std::vector<int> order;
  CommandTable t;
  t.add("hold", Runs::Task, [&](CommandHost& h) {
    std::lock_guard lock(h.state.app_lock);
    // Set only once the lock is held, so the test's loop on `holding` ends with the holder surely
    // in front of the waiters.
    holding = true;
    gate.wait();
    return reply_null();
  });
  t.add("queue", Runs::Task, [&](const Args& a) -> CommandBody {
    const int n = static_cast<int>(*a.optional_count("n"));
    // `n` is copied because it is local to the decoder; the vector and mutexes are the test's own
    // and are used by reference, which is why the replies are collected before the test ends.
    return [&, n](CommandHost& h) {
      std::lock_guard lock(h.state.app_lock);
      std::lock_guard o(order_mutex);
      order.push_back(n);
      return reply_null();
    };
  });
  // Takes no lock, so it needs nothing but a thread to run on.
  t.add("free", Runs::Task, [](CommandHost&) { return reply_json("free"); });

  auto held = send("hold", json::Value::object(), &t);
  while (!holding) std::this_thread::sleep_for(1ms);
  std::vector<std::future<Answer>> waiting;
  // More waiters than the machine has cores: none of them may keep the lock-free one away.
  const int waiters = static_cast<int>(std::thread::hardware_concurrency()) + 4;
  for (int n = 0; n < waiters; ++n) {
    waiting.push_back(send("queue", {{"n", n}}, &t));
    // Each has taken its turn before the next is sent: the holder and n + 1 waiters.
    while (state().app_lock.in_line() < uint64_t(n) + 2) std::this_thread::sleep_for(1ms);
  }
  auto free = send("free", json::Value::object(), &t);
  ASSERT_EQ(free.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(free.get(), value(R"("free")"));
  // The holder has not replied yet, which proves that the lock-free command ran while the lock was
  // held.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  gate.release();
  EXPECT_EQ(held.get(), value("null"));
  for (auto& w : waiting) EXPECT_EQ(w.get(), value("null"));
  // The waiters were sent as 0, 1, 2 and so on, and must have got the lock in that same order.
  std::vector<int> expected(waiters);
  for (int n = 0; n < waiters; ++n) expected[n] = n;
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace kvr
