#include "tools/standin/connection.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace kvr::standin {

namespace {

using Clock = std::chrono::steady_clock;

// Set by close_after_reply() for the request its thread handles.
thread_local bool t_close_after_reply = false;

// The longest a wait on a connection goes without looking whether the server stops, so that
// stop() does not wait for slow clients.
constexpr auto kSlice = std::chrono::milliseconds(100);

void address_of(int sock, bool remote, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  ip.clear();
  port = 0;
  if ((remote ? ::getpeername(sock, sa, &length) : ::getsockname(sock, sa, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// One connection as httplib's request parser reads it, with the bounds of ConnectionLimits on
// each request's head and time. A request over them is answered here, once, and every later
// read and write of the connection fails, so the library writes nothing more and gives up.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int sock, const ConnectionLimits& limits, const std::atomic<socket_t>& listener,
                std::chrono::seconds write_time)
      : sock_(sock), limits_(limits), listener_(listener), write_time_(write_time) {}

  // Waits at most `wait` for the first byte of the next request.
  bool wait_for_request(Clock::duration wait) const {
    return off_ < len_ || wait_for(POLLIN, Clock::now() + wait);
  }
  void begin_request() {
    in_head_ = true;
    head_bytes_ = 0;
    head_lines_ = 0;
    deadline_ = Clock::now() + limits_.request_time;
  }
  // The library has read the head and goes on to the body, if any.
  void end_head() { in_head_ = false; }
  bool refused() const { return refused_; }

  bool is_readable() const override { return off_ < len_ || wait_for(POLLIN, deadline_); }
  bool is_writable() const override {
    return !refused_ && wait_for(POLLOUT, Clock::now() + write_time_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (off_ == len_) {
      ssize_t n = -1;
      while (n < 0) {
        if (!wait_for(POLLIN, deadline_)) {
          if (Clock::now() < deadline_) return -1;  // the server stops
          return refuse(408, "Request Timeout", "timeout", "The request came too slowly.");
        }
        n = ::recv(sock_, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      }
      if (n == 0) return 0;
      off_ = 0;
      len_ = size_t(n);
    }
    const size_t n = std::min(size, len_ - off_);
    if (in_head_) {
      head_bytes_ += n;
      head_lines_ += size_t(std::count(buffer_ + off_, buffer_ + off_ + n, '\n'));
      if (head_bytes_ > limits_.head_bytes || head_lines_ > limits_.head_lines) {
        return refuse(431, "Request Header Fields Too Large", "too_large",
                      "The request line and headers are too large.");
      }
    }
    std::memcpy(ptr, buffer_ + off_, n);
    off_ += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    return refused_ ? -1 : send_some(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Ready for `events` before `until`, and the server still runs.
  bool wait_for(short events, Clock::time_point until) const {
    while (listener_.load() != INVALID_SOCKET) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      const int r = ::poll(&p, 1, int(std::min<std::chrono::milliseconds>(left, kSlice).count()));
      if (r > 0) return true;  // ready, or an error or hang-up that the next call reports
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  ssize_t send_some(const char* ptr, size_t size) const {
    for (;;) {
      if (!wait_for(POLLOUT, Clock::now() + write_time_)) return -1;
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  // Answers the request with the protocol's error body and ends the connection's use.
  ssize_t refuse(int status, std::string_view reason, std::string_view code,
                 std::string_view message) {
    refused_ = true;
    const std::string body = error_body(code, message);
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason, body.size(), body);
    for (size_t sent = 0; sent < reply.size();) {
      const ssize_t n = send_some(reply.data() + sent, reply.size() - sent);
      if (n <= 0) break;
      sent += size_t(n);
    }
    return -1;
  }

  const int sock_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listener_;
  const std::chrono::seconds write_time_;
  char buffer_[4096];
  size_t off_ = 0, len_ = 0;
  bool in_head_ = false;
  size_t head_bytes_ = 0, head_lines_ = 0;
  Clock::time_point deadline_ = Clock::now();
  bool refused_ = false;
};

}  // namespace

std::string error_body(std::string_view code, std::string_view message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

void GuardedServer::deepen_listen_queue(int depth) {
  if (::listen(svr_sock_, depth) != 0) throw system_error(errno, "listen");
}

void GuardedServer::close_after_reply() { t_close_after_reply = true; }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  GuardedStream stream(sock, limits_, svr_sock_, std::chrono::seconds(write_timeout_sec_));
  bool ok = false;
  Clock::duration wait = limits_.request_time;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.wait_for_request(wait)) break;
    wait = std::chrono::seconds(keep_alive_timeout_sec_);
    stream.begin_request();
    t_close_after_reply = false;
    bool closed = false;
    ok = process_request(stream, left == 1, closed,
                         [&stream](httplib::Request&) { stream.end_head(); });
    if (!ok || closed || t_close_after_reply || stream.refused()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace kvr::standin
