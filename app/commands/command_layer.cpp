/*
 * Looks a call up by name, prepares its body on the caller's thread, then runs the body there or
 * on a task's thread. A refusal while preparing is answered straight away; once there is a body,
 * run_and_reply turns its result or its exception into the reply. Replies go out through send,
 * which logs a std::exception from the handle instead of passing it on.
 */
#include "app/commands/command_layer.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "app/commands/command_tasks.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

const CommandTable& command_table() {
  // Built by the first call that needs it. The language runs this initialisation once even when
  // several threads arrive together, and the table is only read afterwards.
  static const CommandTable table = [] {
    CommandTable t;
    add_command_families(t);
    return t;
  }();
  return table;
}

// A failure that is no Error (no memory, no thread) gets the general sentence; its own text is
// only logged.
std::string general_sentence() { return user_message(message_error("unexpected failure")); }

// The reply handle's own failure must not take the command's thread down with it.
void send(const std::function<void(const std::string&)>& fn, const std::string& text,
          const std::string& name, const Product& p) {
  try {
    fn(text);
  } catch (const std::exception& e) {
    append_log(fmt::format("{}: reply failed: {}", name, e.what()), p);
  }
}

// Runs the body and answers; whatever it throws becomes the one error reply.
void run_and_reply(const CommandBody& body, CommandHost& host, const std::string& name,
                   const Reply& reply) {
  std::string result;
  try {
    result = body(host);
  } catch (const CommandError& e) {
    send(reply.error, e.reply_text(), name, host.product);
    return;
  } catch (const Error& e) {
    send(reply.error, error_reply_text(e), name, host.product);
    return;
  } catch (const std::exception& e) {
    append_log(fmt::format("{} failed: {}", name, e.what()), host.product);
    send(reply.error, general_sentence(), name, host.product);
    return;
  }
  // Stands outside the try, so a failure while replying can't be taken for a failure of the body
  // and answered a second time.
  send(reply.value, result, name, host.product);
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(CommandHost& host, const std::string& name, const json::Value& args,
                      Reply reply) {
  return dispatch_command(command_table(), host, name, args, std::move(reply));
}

bool dispatch_command(const CommandTable& table, CommandHost& host, const std::string& name,
                      const json::Value& args, Reply reply) {
  const CommandTable::Entry* entry = table.find(name);
  if (!entry) return false;

  CommandBody body;
  try {
    // Args refers to name and args without copying them, so a decoder must take out what the body
    // needs: a task's body may run after both are gone.
    body = entry->prepare(Args(name, args), host);
  } catch (const ArgRefusal& refusal) {
    send(reply.error, refusal.text, name, host.product);
    return true;
  } catch (const CommandError& e) {
    send(reply.error, e.reply_text(), name, host.product);
    return true;
  } catch (const Error& e) {
    send(reply.error, error_reply_text(e), name, host.product);
    return true;
  }

  if (entry->runs == Runs::AtOnce) {
    run_and_reply(body, host, name, reply);
    return true;
  }
  try {
    // The reply is copied, not moved, because the handler below still needs it when no thread can
    // be started.
    start_task([&host, name, body = std::move(body), reply]() mutable {
      run_and_reply(body, host, name, reply);
    });
  } catch (const std::exception& e) {
    append_log(fmt::format("{}: no thread: {}", name, e.what()), host.product);
    send(reply.error, general_sentence(), name, host.product);
  }
  return true;
}

}  // namespace kvr
