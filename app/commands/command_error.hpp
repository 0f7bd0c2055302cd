// Why a command failed, and so which text the page reads. A command's own message (one it wrote
// for the page) reaches the page exactly as written; any other failure is an Error, answered with
// the NoSuchGame sentence for that kind and with `user_message` for the rest. The own message is
// its own type, not an Error, so no path can hand it to `user_message` by mistake.
#pragma once

#include <string>
#include <variant>

#include "core/base/error.hpp"

namespace kvr {

class CommandError {
 public:
  // A message the command wrote for the page.
  static CommandError own(std::string text);
  CommandError(Error error);  // NOLINT: every Error is routed the same way

  bool is_own() const { return std::holds_alternative<std::string>(what_); }
  // The text the page gets.
  std::string reply_text() const;

 private:
  explicit CommandError(std::string text) : what_(std::move(text)) {}
  std::variant<std::string, Error> what_;
};

// The page's text for an error that is not a command's own message: "That game isn't in your
// library." for NoSuchGame, else `user_message`.
std::string error_reply_text(const Error& error);

// The sentence for a failed service request, for the commands that answer with the service's
// data (account status, news, leaderboards).
std::string reply_value(const ApiError& error);

}  // namespace kvr
