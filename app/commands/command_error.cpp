/*
 * Picks the page's text by what the variant holds: a string goes out unchanged, an Error through
 * error_reply_text, which treats NoSuchGame apart from the rest.
 */
#include "app/commands/command_error.hpp"

namespace kvr {

CommandError CommandError::own(std::string text) { return CommandError(std::move(text)); }

CommandError::CommandError(Error error) : what_(std::move(error)) {}

std::string CommandError::reply_text() const {
  if (const auto* text = std::get_if<std::string>(&what_)) return *text;
  return error_reply_text(std::get<Error>(what_));
}

std::string error_reply_text(const Error& error) {
  if (error.is<NoSuchGame>()) return cause_text(NoSuchGame{});
  return user_message(error);
}

std::string reply_value(const ApiError& error) { return user_message(Error(error)); }

}  // namespace kvr
