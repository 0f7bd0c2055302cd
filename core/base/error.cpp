/*
 * Builds errors and words them in three ways: the plain text of a cause, a debug form that shows
 * its fields, and one sentence for the player. The factories wrap a cause in an Error, and
 * add_context lays texts over it without changing the cause underneath. user_message can therefore
 * choose by the type of the cause however many layers were added. It searches the error's own text
 * only when the cause is a plain Message, which makes the wording of such messages part of the
 * behaviour.
 */
#include "core/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kvr {

namespace {

// Joins one lambda per alternative into a single visitor by pulling in each call operator.
// std::visit then picks by overload resolution, and an alternative that no lambda accepts does not
// compile.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

// Everything but a missing file and a refused permission is Other. A full disk, for instance, is
// not told apart here but by its code in system_sentence.
SystemError::Kind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return SystemError::Kind::NotFound;
    case EACCES:
    case EPERM:
      return SystemError::Kind::PermissionDenied;
    default:
      return SystemError::Kind::Other;
  }
}

// There is no default case, so a compiler that checks enum switches can report an enumerator left
// out. The empty return is reached only by a value outside the enum.
const char* sign_in_text(SignInError e) {
  switch (e) {
    case SignInError::Cancelled:
      return "Sign-in was cancelled.";
    case SignInError::TimedOut:
      return "Sign-in timed out. Please try again.";
    case SignInError::StateMismatch:
      return "Sign-in didn't match this launcher. Please try again.";
  }
  return "";
}

const char* sign_in_name(SignInError e) {
  switch (e) {
    case SignInError::Cancelled:
      return "Cancelled";
    case SignInError::TimedOut:
      return "TimedOut";
    case SignInError::StateMismatch:
      return "StateMismatch";
  }
  return "";
}

// JSON escaping keeps quotes and line feeds inside one quoted piece. dump throws when the text is
// not valid UTF-8.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

constexpr const char* kUnreachable = "Can't reach the servers. Check your internet connection.";
constexpr const char* kSignedOut = "You've been signed out. Please sign in again.";
constexpr const char* kServerFault =
    "Something went wrong on our side. Please try again in a minute.";
constexpr const char* kNoBuild = "There's no build on this channel yet. Try another channel.";
constexpr const char* kNoChannel =
    "Your account can't use that channel. Choose another in the channel list.";
constexpr const char* kUnverified =
    "Confirm your email address first: check your inbox, then try again.";
constexpr const char* kStopped = "Stopped. Press Install to carry on where it left off.";
constexpr const char* kLinkExpired =
    "The download link expired. Restart the launcher to carry on.";
// The {} is filled in by system_sentence through fmt::runtime, which skips the compile-time check:
// a second placeholder without an argument would throw at run time.
constexpr const char* kFolderLocked =
    "The install folder can't be written. Choose a folder you own in Settings, or close the game "
    "if it's running on {}.";
constexpr const char* kDiskFull =
    "The disk is full. Free some space or choose another folder in Settings.";
constexpr const char* kInUse = "A game file is in use. Close the game and try again.";
constexpr const char* kMissingFile =
    "A file the launcher needs is missing. Use Check files on the game's page.";
constexpr const char* kNotWritable =
    "The install folder can't be written. Choose another folder in Settings.";
constexpr const char* kFileTrouble =
    "Something went wrong reading or writing the game files. Use Check files on the game's page.";
constexpr const char* kDropped =
    "The connection dropped. Press Install to carry on where it left off.";
constexpr const char* kSecurity =
    "The update didn't pass its security check, so it wasn't installed. Try again later.";
constexpr const char* kGeneric =
    "Something went wrong. Try again, and if it keeps happening, contact support from Settings.";

// A plain message that contains one of these pieces is shown to the player word for word.
// Rewording such a message so that no piece is left in it turns it into kGeneric.
constexpr const char* kMarkers[] = {"not enough free space", "isn't available", "or newer",
                                    "Choose a folder",       "already in use",  "didn't match",
                                    "isn't installed",       "Use Move"};
// Searched before kMarkers, so these win when a text has both. "signature does not match" from
// open_envelope_payload ends as kSecurity this way.
constexpr const char* kSecurityMarkers[] = {"signature", "did not match"};

// The code goes first because it is finer than the kind; a code without a case falls through to
// the kind. ENOENT (2) has no case and ends at kMissingFile, EPERM (1) at kNotWritable.
std::string system_sentence(const SystemError& e) {
  if (e.code != 0) {
    switch (e.code) {
      case 5:
      case 13:
        return fmt::format(fmt::runtime(kFolderLocked), "this computer");
      case 28:
        return kDiskFull;
      case 32:
      case 33:
        return kInUse;
      default:
        break;
    }
  }
  switch (e.kind) {
    case SystemError::Kind::NotFound:
      return kMissingFile;
    case SystemError::Kind::PermissionDenied:
      return kNotWritable;
    case SystemError::Kind::Other:
      break;
  }
  return kFileTrouble;
}

}  // namespace

ApiError ApiError::api(uint16_t status, std::string code, std::string message,
                       nlohmann::json body) {
  ApiError e;
  e.variant = Variant::Api;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.body = std::move(body);
  return e;
}

// Status stays 0, and code and body stay empty, so look at variant before reading them.
ApiError ApiError::network(std::string description) {
  ApiError e;
  e.variant = Variant::Network;
  e.message = std::move(description);
  return e;
}

// This is also what Error::text returns until a context is added, so user_message searches the
// text made here for its markers when the cause is a Message.
std::string cause_text(const Cause& cause) {
  return std::visit(
      Overload{
          [](const ApiError& e) {
            return e.variant == ApiError::Variant::Api
                       ? e.message
                       : fmt::format("can't reach the servers: {}", e.message);
          },
          [](const SignInError& e) { return std::string(sign_in_text(e)); },
          [](const NotInstalled& e) {
            return fmt::format("{} isn't installed in this folder yet.", e.name);
          },
          [](const NoSuchGame&) { return std::string("That game isn't in your library."); },
          [](const Cancelled&) { return std::string("cancelled"); },
          [](const DownloadExpired&) { return std::string("the download token expired"); },
          [](const Corrupt& e) { return fmt::format("{} did not check out", e.what); },
          [](const SystemError& e) { return e.text; },
          [](const HttpError& e) { return e.text; },
          [](const Message& e) { return e.text; },
      },
      cause);
}

std::string debug_form(const Cause& cause) {
  return std::visit(
      Overload{
          [](const ApiError& e) {
            if (e.variant == ApiError::Variant::Network) {
              return fmt::format("Network({})", quoted(e.message));
            }
            // Doubled braces are fmt's escape for single ones. The body is already JSON and is
            // dumped without further quoting.
            return fmt::format("Api {{ status: {}, code: {}, message: {}, body: {} }}", e.status,
                               quoted(e.code), quoted(e.message), e.body.dump());
          },
          [](const SignInError& e) { return std::string(sign_in_name(e)); },
          [](const NotInstalled& e) { return fmt::format("NotInstalled({})", quoted(e.name)); },
          [](const NoSuchGame&) { return std::string("NoSuchGame"); },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const DownloadExpired&) { return std::string("DownloadExpired"); },
          [](const Corrupt& e) { return fmt::format("Corrupt {{ what: {} }}", quoted(e.what)); },
          [](const SystemError& e) {
            return e.code != 0 ? fmt::format("Os {{ code: {}, message: {} }}", e.code,
                                             quoted(e.text))
                               : fmt::format("Custom {{ message: {} }}", quoted(e.text));
          },
          [](const HttpError& e) { return fmt::format("Http({})", quoted(e.text)); },
          [](const Message& e) { return quoted(e.text); },
      },
      cause);
}

// Members are initialised in declaration order, cause_ before text_, so the text must be built
// from the member: the parameter has been moved from by then.
Error::Error(Cause cause) : cause_(std::move(cause)), text_(cause_text(cause_)) {}

Error::Error(std::string message) : Error(Cause(Message{std::move(message)})) {}

// The copy into text_ has to come before the move into contexts_, which may leave the string
// empty.
Error& Error::add_context(std::string text) {
  text_ = text;
  contexts_.push_back(std::move(text));
  return *this;
}

// contexts_ is stored innermost first and walked backwards: "read" and then "install" added over
// the message "x" give install, read, x. An HttpError with a source adds that source's text as a
// last entry.
std::vector<std::string> Error::chain() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  out.push_back(cause_text(cause_));
  if (const auto* http = find<HttpError>(); http && http->source) {
    out.push_back(http->source->text);
  }
  return out;
}

// Same order as chain, but the cause appears in its debug form and the source of an HttpError is
// left out.
std::string Error::debug() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += "\n\nCaused by:\n    ";
  }
  out += debug_form(cause_);
  return out;
}

Error system_error(int code) { return system_error(code, std::strerror(code)); }

// The number is put into the text as well: ENOENT gives "No such file or directory (os error 2)"
// with kind NotFound when the text comes from strerror.
Error system_error(int code, std::string text) {
  return Error(SystemError{code, kind_of_errno(code),
                           fmt::format("{} (os error {})", text, code)});
}

// With code 0, system_sentence goes by the kind alone, debug_form prints Custom, and the text gets
// no "(os error ...)" ending.
Error system_error(SystemError::Kind kind, std::string text) {
  return Error(SystemError{0, kind, std::move(text)});
}

Error message_error(std::string text) { return Error(std::move(text)); }

// The typed causes are tried first and each returns; only a Message, or a NoSuchGame, gets as far
// as the text search at the end.
std::string user_message(const Error& error) {
  if (const auto* api = error.find<ApiError>()) {
    if (api->variant == ApiError::Variant::Network) return kUnreachable;
    // The status is tested before the codes, so a 401 reads as signed out whatever code came with
    // it. A reply with no code listed here shows the service's own message.
    if (api->status == 401) return kSignedOut;
    if (api->code == "server") return kServerFault;
    if (api->code == "no_build") return kNoBuild;
    if (api->code == "no_channel") return kNoChannel;
    if (api->code == "unverified") return kUnverified;
    return api->message;
  }
  if (const auto* sign_in = error.find<SignInError>()) return sign_in_text(*sign_in);
  if (const auto* missing = error.find<NotInstalled>()) return cause_text(*missing);
  if (error.is<Cancelled>()) return kStopped;
  if (error.is<DownloadExpired>()) return kLinkExpired;
  if (const auto* corrupt = error.find<Corrupt>()) {
    return fmt::format(
        "Part of the download didn't check out ({}). It will be fetched again: press Install.",
        corrupt->what);
  }
  // Context layers are plain texts, so the first system or HTTP-client link is the cause.
  if (const auto* sys = error.find<SystemError>()) return system_sentence(*sys);
  if (const auto* http = error.find<HttpError>()) {
    // A time-out or a failed connect means the servers were not reached; any other client failure
    // is told as a dropped connection.
    return http->kind == HttpError::Kind::Other ? kDropped : kUnreachable;
  }
  // This is the outermost layer only. A context added over a message hides the message's markers,
  // and the context's own words are searched instead.
  const std::string& text = error.text();
  for (const char* marker : kSecurityMarkers) {
    if (text.find(marker) != std::string::npos) return kSecurity;
  }
  for (const char* marker : kMarkers) {
    if (text.find(marker) != std::string::npos) return text;
  }
  return kGeneric;
}

// The result is a Message, so user_message no longer sees a status or code: a former 401 is judged
// by its text like any other message.
Error api_error_as_message(ApiError error) { return message_error(cause_text(Cause(error))); }

}  // namespace kvr
