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

}  // namespace
}  // namespace kvr::standin
