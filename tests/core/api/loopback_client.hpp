// A bare client of the sign-in's loopback port, playing the browser in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kvr::test {

using namespace std::chrono_literals;

// A raw client socket on the loopback port; -1 when the connection is refused.
inline int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or 5 s pass).
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      out += "<no close>";
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends one request and returns the whole answer; the empty text means closed unanswered.
inline std::string request(uint16_t port, const std::string& bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  if (bytes.empty()) {
    ::shutdown(fd, SHUT_WR);  // a client that connects and goes away
  } else {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

inline std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

}  // namespace kvr::test
