// The launcher's one error type: a cause plus the context texts added on the way out, and
// user_message, the only road from an error to the sentence the player sees.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvr {

// A reply of the studio's service that was not a success (Api), or no reply at all (Network).
struct ApiError {
  enum class Variant { Api, Network };
  Variant variant = Variant::Network;
  uint16_t status = 0;
  std::string code;
  std::string message;  // Api: the service's message; Network: the transport's description
  nlohmann::json body;

  static ApiError api(uint16_t status, std::string code, std::string message, nlohmann::json body);
  static ApiError network(std::string description);
};

enum class SignInError { Cancelled, TimedOut, StateMismatch };

struct NotInstalled {
  std::string name;
};
struct NoSuchGame {};
struct Cancelled {};
struct DownloadExpired {};
struct Corrupt {
  std::string what;
};

// An operating-system error. `code` is the errno value, 0 when the error carries none (then
// `kind` alone classifies it, as for a short write).
struct SystemError {
  enum class Kind { NotFound, PermissionDenied, Other };
  int code = 0;
  Kind kind = Kind::Other;
  std::string text;
};

// A failure of the HTTP client: it knows whether it was a time-out or a failed connect.
struct HttpError {
  enum class Kind { Timeout, Connect, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::optional<SystemError> source;
};

struct Message {
  std::string text;
};

using Cause = std::variant<ApiError, SignInError, NotInstalled, NoSuchGame, Cancelled,
                           DownloadExpired, Corrupt, SystemError, HttpError, Message>;

class Error : public std::exception {
 public:
  Error(Cause cause);  // NOLINT: every cause converts to an error
  explicit Error(std::string message);

  // The outermost layer's text: the context added last, or the cause's own text.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

  const Cause& cause() const { return cause_; }
  const std::vector<std::string>& contexts() const { return contexts_; }  // innermost first

  // Kind test: looks through every context layer to the cause.
  template <class K>
  const K* find() const {
    return std::get_if<K>(&cause_);
  }
  template <class K>
  bool is() const {
    return find<K>() != nullptr;
  }

  Error& add_context(std::string text);

  // From the outside in: each context, then the cause's text, then the cause's own sources.
  std::vector<std::string> chain() const;
  std::string debug() const;

 private:
  Cause cause_;
  std::vector<std::string> contexts_;
  std::string text_;
};

Error system_error(int code);                     // from an errno value
Error system_error(int code, std::string text);   // errno with a text of our own
Error system_error(SystemError::Kind kind, std::string text);  // no errno
Error message_error(std::string text);

std::string cause_text(const Cause& cause);
std::string debug_form(const Cause& cause);

// Runs `fn`; an Error thrown from it gets `context` as its new outermost layer.
template <class Fn>
decltype(auto) with_context(const std::string& context, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (Error& e) {
    e.add_context(context);
    throw;
  }
}

// The sentence shown to the user for any error.
std::string user_message(const Error& error);

// A plain message error with the ApiError's text; status, code, body and kind are dropped.
Error api_error_as_message(ApiError error);

}  // namespace kvr
