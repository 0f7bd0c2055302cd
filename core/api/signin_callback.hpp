// The loopback end of the browser sign-in: a listener on 127.0.0.1 that the sign-in page sends
// the browser back to, the wait for its callback (raced against a cancel handle and a deadline),
// and the small pages and replies the browser gets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/product/product.hpp"

namespace kvr {

// A one-shot cancel notification: once fired it stays fired, so a fire that comes before anyone
// waits still ends the next wait at once. Safe to fire from any thread.
class SignInCancel {
 public:
  SignInCancel();  // throws the system error when no wake-up descriptor can be made
  ~SignInCancel();
  SignInCancel(const SignInCancel&) = delete;
  SignInCancel& operator=(const SignInCancel&) = delete;

  void fire();
  bool fired() const { return fired_.load(); }
  // Becomes readable once fired; for poll().
  int wait_fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

// A TCP listener bound to 127.0.0.1 on a port the system picks. Closing it (the destructor)
// refuses every later connection.
class LoopbackListener {
 public:
  // Throws the system error of socket, bind or listen.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const;  // throws the system error
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One accepted connection of the browser. It is closed when dropped.
class CallbackConnection {
 public:
  CallbackConnection() = default;
  explicit CallbackConnection(int fd) : fd_(fd) {}
  ~CallbackConnection() { close(); }
  CallbackConnection(CallbackConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CallbackConnection& operator=(CallbackConnection&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  // Sends the bytes and closes the connection. Never fails: a browser that went away just does
  // not see the reply.
  void reply(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
};

struct Callback {
  std::string code;
  std::string state;
  CallbackConnection connection;  // still open, for the page that ends the sign-in
};

// How long an accepted connection may take to send its request before it is dropped, so a
// connection that sends nothing (a browser's speculative one) cannot hold up the sign-in.
inline constexpr std::chrono::milliseconds kCallbackReadLimit = std::chrono::seconds(10);

struct CallbackWait {
  const SignInCancel* cancel = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds read_limit = kCallbackReadLimit;
  const Product* product = nullptr;  // whose branding the pages carry; the embedded one if none
};

// Waits for the first usable callback request. Requests for other paths get the 404 reply, a
// callback without code or state is closed unanswered, and the wait goes on. Throws
// SignInError::Cancelled when the callback carries "error" (after sending the cancelled page) or
// when the cancel handle fires, SignInError::TimedOut at the deadline, and the system error when
// accepting or polling fails. Pending connections are read side by side, each within its limit.
Callback wait_for_callback(LoopbackListener& listener, const CallbackWait& wait = {});

// The form-decoded value of the first query parameter whose form-decoded name is `name`
// ("+" is a blank, percent escapes decoded, invalid UTF-8 replaced); a pair without "=" has an
// empty value. `query` is the text after "?" without "?" or fragment.
std::optional<std::string> callback_query_param(std::string_view query, std::string_view name);

// The query of a request target: after the first "?", before any "#"; empty when there is none.
std::string_view request_target_query(std::string_view target);

// The branded one-line HTML page the browser shows.
std::string sign_in_page(std::string_view heading, std::string_view text,
                         const Product& p = product());

// The HTTP/1.1 200 reply carrying a page, ready to send.
std::string sign_in_reply(std::string_view page);

inline constexpr std::string_view kSignInNotFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Headings and texts of the pages.
inline constexpr std::string_view kCancelledHeading = "Sign-in cancelled";
inline constexpr std::string_view kCancelledText = "Nothing was changed. You can close this tab.";
inline constexpr std::string_view kFailedHeading = "Sign-in didn't work";
inline constexpr std::string_view kStartAgainText = "Please start it again from the launcher.";
inline constexpr std::string_view kSignedInHeading = "You're signed in";

}  // namespace kvr
