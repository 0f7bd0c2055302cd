// The table of commands and what a command's code works with. See command_layer.hpp for how a
// family of commands adds itself.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/commands/command_args.hpp"
#include "app/commands/command_error.hpp"
#include "core/base/catalogue.hpp"
#include "core/base/json.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

struct CommandHost;

// A command's work once its arguments are decoded. Returns the reply as JSON text; throws a
// CommandError for a message of its own, or lets an Error out to be routed.
using CommandBody = std::function<std::string(CommandHost&)>;
// Decodes the arguments (on the caller's thread, before any work) and returns the work.
using CommandDecoder = std::function<CommandBody(const Args&)>;
// The same, for the rare command that must also mark something in the state while the call is
// handed over, before its task runs (the sign-in puts its cancel handle in place). Short work.
using CommandPreparer = std::function<CommandBody(const Args&, CommandHost&)>;

enum class Runs {
  AtOnce,  // on the thread that delivers the page's messages: only short work, never a lock
  Task,    // on a thread of its own
};

class CommandTable {
 public:
  struct Entry {
    Runs runs;
    CommandPreparer prepare;
  };

  // A command with arguments. A name added twice is a programming error (std::logic_error).
  void add(std::string name, Runs runs, CommandDecoder decode);
  // A command without arguments.
  void add(std::string name, Runs runs, CommandBody body);
  // A command that prepares on the caller's thread.
  void add(std::string name, Runs runs, CommandPreparer prepare);

  const Entry* find(std::string_view name) const;  // byte for byte

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// Every family's commands; the list is in families.cpp.
void add_command_families(CommandTable& table);

// The game with that id in the held catalogue, copied out under the central lock (which is
// released again before it returns); throws NoSuchGame when there is no catalogue or no such game.
Game find_game(AppState& state, std::string_view id);

// Reply texts.
inline std::string reply_null() { return "null"; }
inline std::string reply_json(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace kvr
