// The command layer: every command the page can call, by name, with JSON arguments. The shell
// hands each call to `dispatch_command` with a reply handle; the layer answers at once or runs the
// command on a thread of its own and answers when it ends. Free of GTK, so tests call it directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/desktop.hpp"
#include "core/json.hpp"
#include "core/product.hpp"

namespace kvr {

// Exactly one of the two is called, once, from any thread. A value is JSON text, since several
// records promise their keys in a stated order that a parsed value would not keep.
struct Reply {
  std::function<void(const std::string& json_text)> value;
  std::function<void(const std::string& error)> error;
};

// What every command reaches: the shared state, the desktop shell and the product description.
struct CommandHost {
  AppState& state;
  Desktop& desktop;
  const Product& product = kvr::product();
};

// Handles a call whose name is a command and answers it through `reply`; false (and no reply)
// for any other name, which the shell then refuses with `command_not_found_text`.
bool dispatch_command(CommandHost& host, const std::string& name, const json::Value& args,
                      Reply reply);

// "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace kvr
