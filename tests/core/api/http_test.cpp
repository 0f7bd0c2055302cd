// The reply headers as the HTTP layer reads them: which block is the final response's, and what a
// server's header lines cannot do to it.
#include "core/api/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/api/header_block.hpp"
#include "core/base/fd.hpp"

namespace kvr::http {
namespace {

TEST(StatusLine, ThreeDigitsAfterTheFirstSpaceOrNothing) {
  const struct {
    const char* line;
    int code;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 204\r\n", 204},
      {"HTTP/1.1 302 Found\r\n", 302},
      {"HTTP/1.0 100\n", 100},
      {"HTTP/x: 99999999999999999999\r\n", 0},
      {"HTTP/1.1 2000 OK\r\n", 0},
      {"HTTP/1.1 20\r\n", 0},
      {"HTTP/1.1 -20 OK\r\n", 0},
      {"HTTP/1.1\r\n", 0},
      {"Content-Type: text/plain\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line_code(c.line), c.code) << c.line;
}

TEST(HeaderBlocks, OnlyTheFirstLineOfABlockIsItsStatus) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool final_headers;
  } cases[] = {
      {"a plain 200", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, true},
      {"headers not yet ended", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"}, false},
      {"a 100 before the 200",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       true},
      {"only a 100", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, false},
      {"a followed redirect", {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n"}, false},
      {"a redirect with no Location is final", {"HTTP/1.1 302 Found\r\n", "\r\n"}, true},
      {"a 404 is final", {"HTTP/1.1 404 Not Found\r\n", "\r\n"}, true},
      {"a header that looks like a status line",
       {"HTTP/1.1 200 OK\r\n", "HTTP/x: 99999999999999999999\r\n", "\r\n"},
       true},
      {"a status-like header cannot turn a redirect final",
       {"HTTP/1.1 301 Moved\r\n", "Location: /y\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       false},
      {"trailers after the final block change nothing",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "HTTP/1.1 100 x\r\n", "\r\n"},
       true},
      {"a block with no status line", {"Foo: bar\r\n", "\r\n"}, false},
  };
  for (const auto& c : cases) {
    HeaderBlocks blocks;
    for (const std::string& line : c.lines) blocks.add_line(line);
    EXPECT_EQ(blocks.final_headers(), c.final_headers) << c.name;
  }
}

// A server on 127.0.0.1 that answers one connection with `reply` byte for byte, then closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      Fd conn(::accept(listener_.get(), nullptr, nullptr));
      if (conn.get() < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, size_t(n));
      }
      (void)!::write(conn.get(), reply.data(), reply.size());
    });
  }
  ~RawServer() { thread_.join(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  Fd listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, AStatusLikeHeaderInACutShortReplyKeepsTheStatus) {
  for (const char* header : {"HTTP/x: 100", "HTTP/x: 99999999999999999999"}) {
    RawServer server(
        fmt::format("HTTP/1.1 200 OK\r\n{}\r\nContent-Length: 100\r\n\r\nshort", header));
    ClientOptions options;
    options.user_agent = "test";
    options.allow_loopback_http = true;
    Client client(options);
    Request request;
    request.url = server.url();
    try {
      const Response r = client.send(request);
      EXPECT_EQ(r.status, 200) << header;
      EXPECT_TRUE(r.body_error) << header << ": the body was cut short after the status arrived";
    } catch (const Error& e) {
      ADD_FAILURE() << header << ": " << e.text();
    }
  }
}

}  // namespace
}  // namespace kvr::http
