// The stand-in under bad or slow clients, over real sockets on 127.0.0.1: what one client can
// make it hold (measured on the kvr-standin program run as a child, apart from the test's own
// memory) and whether it goes on answering everyone else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "core/base/error.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/standin.hpp"

namespace kvr::standin {
namespace {

using testing::ContentFolder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t(1) << 20;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What arrives on `fd` until the peer closes it, or until nothing came for `quiet`; `closed`
// tells which.
std::string read_until_closed(int fd, std::chrono::seconds quiet, bool* closed = nullptr) {
  timeval timeout{quiet.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
  if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
  return got;
}

// Reads from `fd` until the reply's head and at least `body` bytes after it have come.
std::string read_head_and(int fd, size_t body) {
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + body) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

// The kvr-standin program serving a content folder on ports the system picks, as a child.
class ServingProcess {
 public:
  explicit ServingProcess(const fs::path& content) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw system_error(errno, "pipe");
    const std::string exe = KVR_STANDIN, dir = content.string();
    std::vector<const char*> argv = {exe.c_str(),      "serve",  "--content",
                                     dir.c_str(),      "--port", "0",
                                     "--content-port", "0",      nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, const_cast<char**>(argv.data()),
                         environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw system_error(rc, "start kvr-standin");
    out_ = out[0];
    // Its one line: "kvr-standin: production serving DIR on http://127.0.0.1:PORT (...)".
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 &&
           ::read(out_, &c, 1) == 1) {
      line += c;
    }
    const std::string on = " on http://127.0.0.1:";
    const size_t at = line.find(on);
    if (at == std::string::npos) throw message_error("kvr-standin did not serve: " + line);
    port_ = std::stoi(line.substr(at + on.size()));
  }
  ~ServingProcess() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "kvr-standin did not stop on SIGTERM";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  ServingProcess(const ServingProcess&) = delete;
  ServingProcess& operator=(const ServingProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Its resident memory, in bytes.
  size_t resident() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    ADD_FAILURE() << "no VmRSS for " << pid_;
    return 0;
  }

  // Answers a request from another client, as it always should.
  void expect_answering() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    auto r = client.Get("/v1/content/posts");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  int port_ = 0;
};

// Eight downloads of a large launcher package that stall after their first bytes: each is read
// from the file a block at a time as the client takes it, not held whole.
TEST(StandinClients, StalledDownloadsOfALargeFileHoldNoCopyOfIt) {
  ContentFolder content;
  const size_t size = 64 * kMiB;
  const fs::path big = launcher_folder(content.path()) / "linux" / "KVR-Launcher.AppImage";
  create_dirs(big.parent_path());
  { std::ofstream(big).put('K'); }
  fs::resize_file(big, size);  // the rest reads as zeros, with no room taken on the disk
  ServingProcess standin(content.path());
  standin.expect_answering();
  const size_t before = standin.resident();

  const std::string request =
      "GET /kvr-launcher/linux/KVR-Launcher.AppImage HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(standin.port());
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const std::string got = read_head_and(fd, 1);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
    EXPECT_NE(got.find(fmt::format("Content-Length: {}\r\n", size)), std::string::npos);
    EXPECT_EQ(got[got.find("\r\n\r\n") + 4], 'K');
    stalled.push_back(fd);  // and read no further
  }
  const size_t during = standin.resident();
  EXPECT_LT(during, before + 32 * kMiB)
      << "from " << before / kMiB << " MiB to " << during / kMiB << " MiB";
  standin.expect_answering();

  // Read to its end, the file comes whole.
  httplib::Client client("127.0.0.1", standin.port());
  client.set_read_timeout(20, 0);
  auto whole = client.Get("/kvr-launcher/linux/KVR-Launcher.AppImage");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body.size(), size);
  EXPECT_EQ(whole->body[0], 'K');
  EXPECT_EQ(whole->body.find_first_not_of('\0', 1), std::string::npos);
  for (int fd : stalled) ::close(fd);

  // The fault switches act on a streamed body as on one held whole.
  auto add_fault = [&](const std::string& fault) {
    ASSERT_EQ(client.Post("/_standin/faults", "[" + fault + "]", "application/json")->status, 204);
  };
  add_fault(R"({"path":"/kvr-launcher/","tamper":true,"times":1})");
  auto tampered = client.Get("/kvr-launcher/linux/KVR-Launcher.AppImage");
  ASSERT_TRUE(tampered);
  ASSERT_EQ(tampered->body.size(), size);
  EXPECT_EQ(tampered->body.find_first_not_of('\0', 1), size / 2);
  EXPECT_EQ(tampered->body.find_first_not_of('\0', size / 2 + 1), std::string::npos);
  add_fault(R"({"path":"/kvr-launcher/","cut":1000000,"times":1})");
  auto cut = client.Get("/kvr-launcher/linux/KVR-Launcher.AppImage");
  EXPECT_TRUE(!cut || cut->body.size() < size);
  EXPECT_EQ(client.Get("/kvr-launcher/linux/KVR-Launcher.AppImage")->body.size(), size);
}

// Sends `bytes` a block at a time until they are out or the peer stops taking them; how many
// went out.
size_t send_all(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n =
        ::send(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 65536), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  return sent;
}

std::string error_code_of(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  const auto body = nlohmann::json::parse(reply.substr(end + 4), nullptr, false);
  return body.is_object() && body["error"].is_object() ? body["error"].value("code", "") : "";
}

// A request head past the bounds (a line without its end, or ever more header lines) is
// answered 431 and its connection closed as soon as it is over them, before it is kept.
TEST(StandinClients, RequestHeadsOverTheirBoundsAreRefusedBeforeTheyAreKept) {
  ContentFolder content;
  ServingProcess standin(content.path());
  standin.expect_answering();
  std::string many_lines = "GET /v1/content/posts HTTP/1.1\r\n";
  while (many_lines.size() < 24 * kMiB) many_lines += "a: b\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"a request line without its end", "GET /" + std::string(32 * kMiB, 'a')},
      {"a header line without its end",
       "GET /v1/content/posts HTTP/1.1\r\nX-Long: " + std::string(32 * kMiB, 'a')},
      {"millions of small header lines", many_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = standin.resident();
    int fd = connect_to(standin.port());
    const size_t sent = send_all(fd, c.request);
    const size_t during = standin.resident();
    bool closed = false;
    const std::string reply = read_until_closed(fd, 20s, &closed);
    ::close(fd);
    EXPECT_LT(sent, c.request.size()) << "the stand-in read all of it";
    EXPECT_LT(during, before + 16 * kMiB)
        << "from " << before / kMiB << " MiB to " << during / kMiB << " MiB";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 300);
    EXPECT_EQ(error_code_of(reply), "too_large");
    EXPECT_TRUE(closed);
    standin.expect_answering();
  }
}

// A refusal that leaves the rest of its request unread ends the connection: what follows is
// never read as a request of its own.
TEST(StandinClients, ARefusedRequestClosesItsConnection) {
  ContentFolder content;
  Options o;
  o.content = content.path();
  Standin server(o);
  server.start();
  const std::string next = "GET /v1/content/posts HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /v1/launcher/token HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a body over 8 KiB", post + fmt::format("Content-Length: 9000\r\n\r\n{}", next), 413},
      {"a body in chunks", post + "Transfer-Encoding: chunked\r\n\r\n" + next, 411},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n" + next, 400},
      {"a target over 8 KiB",
       fmt::format("POST /{} HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", std::string(9000, 'a'),
                   next.size(), next),
       414},
      {"a method no route takes",
       fmt::format("PUT /v1/launcher/token HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", next.size(),
                   next),
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_served();
    int fd = connect_to(server.port());
    ASSERT_EQ(send_all(fd, c.request), c.request.size());
    bool closed = false;
    const std::string replies = read_until_closed(fd, 20s, &closed);
    ::close(fd);
    EXPECT_TRUE(replies.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << replies;
    EXPECT_NE(replies.find("\r\nConnection: close\r\n"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("HTTP/1.1 ", 1), std::string::npos) << replies;
    EXPECT_TRUE(closed);
    for (const Served& s : server.served()) EXPECT_NE(s.path, "/v1/content/posts");
  }
}

// Forty clients that send their requests a byte at a time hold the stand-in for the time one
// request may take and no longer, and meanwhile it answers everyone else at once.
TEST(StandinClients, SlowClientsAreCutOffAndOthersAnsweredMeanwhile) {
  ContentFolder content;
  Options o;
  o.content = content.path();
  Standin server(o);
  server.start();
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(connect_to(server.port()));
    const std::string start = "GET /v1/content/posts HTTP/1.1\r\nX-Slow: ";
    ASSERT_EQ(send_all(slow.back(), start), start.size());
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (auto end = Clock::now() + 60s; !done && Clock::now() < end;) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(250ms);
    }
  });

  // Well before a slow one's time is up.
  const auto t0 = Clock::now();
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(4, 0);
  client.set_read_timeout(4, 0);
  auto r = client.Get("/v1/content/posts");
  EXPECT_TRUE(r && r->status == 200) << (r ? std::to_string(r->status) : to_string(r.error()));
  EXPECT_LT(Clock::now() - t0, 4s);

  const auto end = Clock::now() + 30s;
  for (int fd : slow) {
    bool closed = false;
    const auto left = std::chrono::ceil<std::chrono::seconds>(end - Clock::now());
    const std::string reply = read_until_closed(fd, std::max(left, 1s), &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 ")) << reply;
    EXPECT_EQ(error_code_of(reply), "timeout");
    EXPECT_TRUE(closed);
  }
  done = true;
  drip.join();
  for (int fd : slow) ::close(fd);
}

// A burst of connections while the stand-in takes up none (it is stopped) waits in its listen
// queue instead of being turned away.
TEST(StandinClients, ABurstOfConnectionsWaitsInTheListenQueue) {
  ContentFolder content;
  ServingProcess standin(content.path());
  standin.expect_answering();
  ASSERT_EQ(::kill(standin.pid(), SIGSTOP), 0);
  std::vector<pollfd> burst;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(standin.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    burst.push_back({fd, POLLOUT, 0});
  }
  // Each handshake is the system's work and takes no time on loopback; one turned away would
  // wait a second and more for its next try, and then find the queue still full.
  size_t connected = 0;
  for (auto end = Clock::now() + 10s; Clock::now() < end && connected < burst.size();) {
    ::poll(burst.data(), burst.size(), 100);
    connected = 0;
    for (const pollfd& p : burst) {
      int error = -1;
      socklen_t length = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      connected += (p.revents & POLLOUT) != 0 && error == 0;
    }
  }
  ::kill(standin.pid(), SIGCONT);
  EXPECT_EQ(connected, burst.size());
  for (const pollfd& p : burst) ::close(p.fd);
  standin.expect_answering();
}

}  // namespace
}  // namespace kvr::standin
