/*
 * Receives the browser's return from the sign-in page on a loopback port and answers it with small
 * HTML pages. wait_for_callback runs one poll loop over the listener, the cancel descriptor and
 * the accepted connections, and gives each readable connection to handle_request. That either
 * finishes the connection, throws for a cancelled sign-in, or moves it still open into the
 * Callback, so the caller can send the final page through CallbackConnection::reply. Each
 * descriptor has one owner at a time, and -1 marks one that was closed or handed on.
 */
#include "core/api/signin_callback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/url.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;

// ---- text helpers ----

std::string html_escape(std::string_view text) {
  // Quotes are left as they are, so the result suits text between tags, where sign_in_page puts
  // it, and not attribute values.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives the fallback when any level is absent or of another type: branding itself, its "colors"
// object, or the named string in it.
std::string branding_colour(const Product& p, const char* name, const char* fallback) {
  const json::Value& b = p.branding;
  if (b.is_object()) {
    auto colors = b.find("colors");
    if (colors != b.end() && colors->is_object()) {
      auto c = colors->find(name);
      if (c != colors->end() && c->is_string()) return c->get<std::string>();
    }
  }
  return fallback;
}

// The logo, sized for the page: every "<svg " gets width and height 56.
std::string page_logo() {
  std::string logo(product_logo_svg());
  constexpr std::string_view from = "<svg ";
  constexpr std::string_view to = "<svg width=\"56\" height=\"56\" ";
  // The search resumes behind the inserted text, because the replacement itself begins with "<svg
  // " and would otherwise be found again without end.
  for (size_t at = logo.find(from); at != std::string::npos; at = logo.find(from, at + to.size())) {
    logo.replace(at, from.size(), to);
  }
  return logo;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The second blank-separated word of the request's first line, or none.
std::optional<std::string> request_target(std::string_view request_bytes) {
  const std::string text = json::lossy_utf8(request_bytes);
  if (text.empty()) return std::nullopt;
  std::string_view line(text);
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t i = 0;
  std::vector<std::string_view> words;
  // Stops after two words: "GET /callback?code=a HTTP/1.1" yields "/callback?code=a". Runs of
  // blanks count as one separator.
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  return std::string(words[1]);
}

// ---- sockets ----

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int ms_until(Clock::time_point now, Clock::time_point then) {
  if (then <= now) return 0;
  // Rounds up, so 0.4 ms becomes 1; rounding down would give 0 and make the poll loops spin until
  // the deadline. The cap of 60,000 keeps the value within int, and a longer wait simply takes
  // several rounds of the caller's loop.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

// How long a reply may take to leave and the browser to finish with the connection.
constexpr std::chrono::milliseconds kReplyLimit(2000);
constexpr std::chrono::milliseconds kLingerLimit(250);

// An accepted connection that has not yet sent anything, with the time at which it is dropped.
struct Pending {
  int fd;
  Clock::time_point deadline;
};

enum class Handled { Closed, Callback };

}  // namespace

// ---- SignInCancel ----

SignInCancel::SignInCancel() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw system_error(errno);
}

SignInCancel::~SignInCancel() { close_fd(fd_); }

void SignInCancel::fire() {
  // Only the first call writes. The flag is set before the write, so a wait woken by the
  // descriptor finds fired() true.
  if (fired_.exchange(true)) return;
  const uint64_t one = 1;
  // The counter is never read back, so the descriptor stays readable for every later wait.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// ---- LoopbackListener ----

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    // Saved before close_fd, whose close call may overwrite errno. The destructor does not run
    // when a constructor throws, so the descriptor has to be closed here.
    const int e = errno;
    close_fd(fd_);
    throw system_error(e);
  }
}

LoopbackListener::~LoopbackListener() { close_fd(fd_); }

uint16_t LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // The listener was bound to port 0, so the port really assigned has to be asked of the socket.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw system_error(errno);
  }
  return ntohs(addr.sin_port);
}

// ---- CallbackConnection ----

CallbackConnection& CallbackConnection::operator=(CallbackConnection&& other) noexcept {
  // Without this test a self-move would close the connection it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void CallbackConnection::close() { close_fd(fd_); }

void CallbackConnection::reply(std::string_view bytes) {
  if (fd_ < 0) return;
  // One limit for the whole reply, not for each send, so a browser that reads slowly cannot
  // stretch it.
  const auto until = Clock::now() + kReplyLimit;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the process. A send may take only part of the bytes, so `sent` marks where the next one
    // starts.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, ms_until(Clock::now(), until)) > 0) continue;
    }
    // The browser went away or stopped reading: nothing more to do.
    append_log(fmt::format("sign-in: the reply didn't reach the browser ({} of {} bytes sent)",
                           sent, bytes.size()));
    close();
    return;
  }
  // Closing with unread request bytes would reset the connection and the browser could drop the
  // page; so say we are done and let it close first, briefly.
  ::shutdown(fd_, SHUT_WR);
  // Reads and discards what the browser still sends until it closes its side (a read of 0), an
  // error comes or the limit passes.
  const auto linger_until = Clock::now() + kLingerLimit;
  char sink[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms_until(Clock::now(), linger_until)) <= 0) break;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  close();
}

// ---- the wait ----

namespace {

// Looks at the first read of one connection. Returns Callback (and fills `out`) for a usable
// callback; closes or answers the connection otherwise. Throws for an "error" callback.
Handled handle_request(int fd, const Product& p, Callback& out) {
  // Takes over the descriptor, so every return and throw below closes it, except the one that
  // moves `conn` into `out`.
  CallbackConnection conn(fd);
  char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A closed connection or a failed read gives an empty view, for which request_target finds no
  // target, and the connection is closed unanswered.
  const std::string_view bytes(buf, n > 0 ? static_cast<size_t>(n) : 0);

  const auto target = request_target(bytes);
  if (!target) return Handled::Closed;
  if (!target->starts_with("/callback")) {
    conn.reply(kSignInNotFoundReply);
    return Handled::Closed;
  }
  const std::string_view query = request_target_query(*target);
  // Looked at before code and state, so a callback that carries "error" ends the sign-in whatever
  // else it holds.
  if (callback_query_param(query, "error")) {
    conn.reply(sign_in_reply(sign_in_page(kCancelledHeading, kCancelledText, p)));
    throw Error(SignInError::Cancelled);
  }
  auto code = callback_query_param(query, "code");
  auto state = callback_query_param(query, "state");
  if (!code || !state) return Handled::Closed;
  out.code = std::move(*code);
  out.state = std::move(*state);
  out.connection = std::move(conn);
  return Handled::Callback;
}

}  // namespace

Callback wait_for_callback(LoopbackListener& listener, const CallbackWait& wait) {
  std::vector<Pending> pending;
  // Whatever way the wait ends, connections not handed out are closed.
  struct CloseAll {
    std::vector<Pending>& p;
    ~CloseAll() {
      for (auto& c : p) close_fd(c.fd);
    }
  } close_all{pending};

  std::vector<pollfd> fds;
  for (;;) {
    if (wait.cancel && wait.cancel->fired()) throw Error(SignInError::Cancelled);
    auto now = Clock::now();
    if (now >= wait.deadline) throw Error(SignInError::TimedOut);

    // The poll sleeps until the earliest limit: with 600 s left for the wait and a connection that
    // has 10 s to send, it wakes after 10 s to drop that connection.
    auto wake = wait.deadline;
    fds.clear();
    // Fixed layout: entry 0 is the listener, entry 1 the cancel handle, and pending[i] is at i +
    // 2. Without a cancel handle the -1 keeps the place, since poll ignores negative descriptors.
    fds.push_back({listener.fd(), POLLIN, 0});
    fds.push_back({wait.cancel ? wait.cancel->wait_fd() : -1, POLLIN, 0});
    for (const auto& c : pending) {
      fds.push_back({c.fd, POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    int r = ::poll(fds.data(), fds.size(), ms_until(now, wake));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    // Tested before the connections, so a cancel wins over a callback that became readable in the
    // same round.
    if (fds[1].revents != 0) continue;  // the cancel: the top of the loop ends the wait

    // Connections in the order they came; each is handled on its first readiness.
    now = Clock::now();
    std::vector<Pending> still;
    Callback found;
    bool have = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& c = pending[i];
      // Once a callback is found the later connections are only kept, and close_all closes them on
      // return.
      if (have) {
        still.push_back(c);
      } else if (fds[i + 2].revents != 0) {
        const int fd = c.fd;
        // Cleared before the call because handle_request may throw: close_all would otherwise
        // close the same number again, which might by then belong to another descriptor.
        c.fd = -1;  // handle_request owns it now
        if (handle_request(fd, wait.product ? *wait.product : product(), found) ==
            Handled::Callback)
          have = true;
      } else if (now >= c.deadline) {
        close_fd(c.fd);
      } else {
        still.push_back(c);
      }
    }
    pending.swap(still);
    if (have) return found;

    if (fds[0].revents & POLLIN) {
      // Accepts until the queue is empty, which the non-blocking listener reports as EAGAIN. The
      // new connections join the poll in the next round.
      for (;;) {
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          pending.push_back({fd, Clock::now() + wait.read_limit});
          continue;
        }
        // ECONNABORTED means that one client gave up before it was accepted, which is no reason to
        // end the wait.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        throw system_error(errno);
      }
    } else if (fds[0].revents & (POLLERR | POLLNVAL)) {
      throw system_error(EBADF, "the sign-in listener stopped");
    }
  }
}

// ---- query, pages, replies ----

std::string_view request_target_query(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // "/callback?code=a#x" gives "code=a".
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  return query;
}

std::optional<std::string> callback_query_param(std::string_view query, std::string_view name) {
  for (auto& [key, value] : form_decode(query)) {
    if (json::lossy_utf8(key) == name) return json::lossy_utf8(value);
  }
  return std::nullopt;
}

std::string sign_in_page(std::string_view heading, std::string_view text, const Product& p) {
  // Name, heading and text are escaped, as the text may be an error message from the token
  // exchange. The logo goes in as it is, because it is markup.
  const std::string name = html_escape(p.name);
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>{0}</title>"
      "<body style=\"margin:0;display:grid;place-items:center;height:100vh;background:{1};"
      "color:{2};font:18px Georgia,serif\">"
      "<div style=\"text-align:center;max-width:460px;padding:24px\">{3}"
      "<p style=\"font:600 12px Arial,sans-serif;letter-spacing:.22em;text-transform:uppercase;"
      "color:{4};margin:18px 0 6px\">{0}</p>"
      "<h1 style=\"font-weight:600;margin:0 0 10px\">{5}</h1>"
      "<p style=\"opacity:.75;font:16px/1.5 Arial,sans-serif\">{6}</p>"
      "</div></body>",
      name, branding_colour(p, "bg", "#111"), branding_colour(p, "text", "#eee"), page_logo(),
      branding_colour(p, "highlight", "#ea4"), html_escape(heading), html_escape(text));
}

std::string sign_in_reply(std::string_view page) {
  // The length is in bytes, as size() counts them, so characters of several UTF-8 bytes are
  // covered. "Connection: close" matches CallbackConnection::reply, which closes after one reply.
  // Failure pages are sent with status 200 as well.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

}  // namespace kvr
