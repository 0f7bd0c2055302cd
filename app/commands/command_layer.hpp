// The command layer: every command the page can call, by name, with JSON arguments. The shell
// hands each call to `dispatch_command` with a reply handle; the layer answers at once or runs the
// command on a thread of its own and answers when it ends. Free of GTK, so tests call it directly.
//
// Each call gets exactly one reply: the command's result as JSON text, or an error text. The
// arguments are decoded before any work (command_args.hpp); a bad one refuses the call with its
// fixed text. A failed command answers its own message verbatim, the NoSuchGame sentence, or
// `user_message` of the error (command_error.hpp). Task commands each run on a thread of their
// own (command_tasks.hpp), so a command waiting for the central lock never holds up one that does
// not take it.
//
// Adding a family of commands: write app/commands/<family>_commands.cpp defining
// `void add_<family>_commands(CommandTable&)`, and add its declaration and its call to the list
// in app/commands/families.cpp (one line each). A name no family adds is refused as not found.
// A command is added in one of three forms: a body alone (no arguments), a decoder that reads
// the arguments and returns the body, or, rarely, a preparer that also gets the host to mark
// something while the call is handed over (command_table.hpp). Decoders and preparers run on the
// caller's thread and must stay short; only the body runs on the task's thread.
//
//   void add_example_commands(CommandTable& table) {
//     table.add("get_thing", Runs::Task, [](CommandHost& host) {
//       std::lock_guard lock(host.state.app_lock);
//       return reply_json(host.state.app.settings.auto_update);
//     });
//     table.add("rename_thing", Runs::Task, [](const Args& args) -> CommandBody {
//       std::string game = args.text("game");
//       std::optional<bool> pinned = args.optional_flag("pinned");
//       return [game, pinned](CommandHost& host) {
//         Game g = find_game(host.state, game);  // NoSuchGame is answered with its sentence
//         if (g.name.empty()) throw CommandError::own("That game has no name yet.");
//         return reply_null();
//       };
//     });
//   }
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "app/commands/command_tasks.hpp"
#include "core/base/desktop.hpp"
#include "core/base/json.hpp"
#include "core/base/start_thread.hpp"
#include "core/product/product.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

// Exactly one of the two is called, once, from any thread. A value is JSON text, since several
// records promise their keys in a stated order that a parsed value would not keep.
struct Reply {
  std::function<void(const std::string& json_text)> value;
  std::function<void(const std::string& error)> error;
};

// What every command reaches: the shared state, the desktop shell and the product description.
// The shell keeps all three for the life of the process: a task still running at exit uses them.
struct CommandHost {
  AppState& state;
  Desktop& desktop;
  const Product& product = kvr::product();
  // Starts the threads that outlive their command (the install job, a game's exit watcher),
  // counted with the tasks.
  StartThread start_thread = start_task;
  // Called with the command's name where a command that changes a game's files has made its
  // checks and begins its slow work ("rollback", "uninstall", "clear_chunks" under the central
  // lock; "remove_launcher" before each game, without it), so a test can hold it there. The
  // launcher sets none.
  std::function<void(std::string_view command)> at_step{};

  void step(std::string_view command) const {
    if (at_step) at_step(command);
  }
};

// Handles a call whose name is a command and answers it through `reply`; false (and no reply)
// for any other name, which the shell then refuses with `command_not_found_text`.
bool dispatch_command(CommandHost& host, const std::string& name, const json::Value& args,
                      Reply reply);

// The same over a table of the caller's (tests of the layer itself).
bool dispatch_command(const CommandTable& table, CommandHost& host, const std::string& name,
                      const json::Value& args, Reply reply);

// "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace kvr
