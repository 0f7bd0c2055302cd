// A slower network in front of a local server, without root: a TCP relay on 127.0.0.1 that
// holds every byte for half the round trip in each direction, charges a new connection one
// round trip for its handshake, and sends the bytes towards the clients over one shared line of
// a set rate (no burst). Both sides of a benchmark go through the same relay, so a ratio to the
// line limit (bytes on the wire / rate) says what the client leaves unused. TCP's slow start is
// not played: each relayed connection has the window of a loopback one. A server that names its
// own address in replies must name the relay's instead, so that later requests come through it
// too (replies may be compressed: the relay cannot rename in them).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bench/bench_run.hpp"

namespace kvr::bench {

class SlowLine {
 public:
  using Clock = std::chrono::steady_clock;

  struct Shape {
    uint64_t bytes_per_second = 0;  // 0: no limit
    Clock::duration round_trip{};
  };
  SlowLine(int upstream_port, Shape shape) : upstream_port_(upstream_port), shape_(shape) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      fail("the relay cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~SlowLine() { stop(); }
  SlowLine(const SlowLine&) = delete;
  SlowLine& operator=(const SlowLine&) = delete;

  int port() const { return port_; }
  // Bytes relayed towards the clients so far.
  uint64_t bytes_down() const { return down_.load(); }

  void stop() {
    if (!accepting_.joinable()) return;
    stopping_ = true;
    accepting_.join();
    ::close(listener_);
    std::lock_guard guard(sessions_lock_);
    for (auto& s : sessions_) s->cut();
    sessions_.clear();  // joins them
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    return addr;
  }

  // The line towards the clients: one block after another at the rate, whoever asks first.
  // Returns when `bytes` will have passed it.
  Clock::time_point take_line(size_t bytes) {
    if (shape_.bytes_per_second == 0) return Clock::now();
    std::lock_guard guard(line_lock_);
    const auto start = std::max(Clock::now(), line_free_at_);
    line_free_at_ =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(double(bytes) / double(shape_.bytes_per_second)));
    return line_free_at_;
  }

  // Bytes on their way in one direction: read as they come, written once their time is up.
  struct Pipe {
    static constexpr size_t kMaxHeld = 4 << 20;  // then the reader waits, as a full window does
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<Clock::time_point, std::string>> blocks;  // an empty block: the end
    size_t held = 0;
    bool cut = false;

    void put(Clock::time_point due, std::string block) {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return cut || held < kMaxHeld; });
      held += block.size();
      blocks.emplace_back(due, std::move(block));
      changed.notify_all();
    }
    bool take(std::pair<Clock::time_point, std::string>& out) {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return cut || !blocks.empty(); });
      if (cut) return false;
      out = std::move(blocks.front());
      blocks.pop_front();
      held -= out.second.size();
      changed.notify_all();
      return true;
    }
    void stop() {
      std::lock_guard guard(lock);
      cut = true;
      changed.notify_all();
    }
  };

  class Session {
   public:
    Session(SlowLine& line, int client) : line_(line), client_(client) {
      thread_ = std::thread([this] { run(); });
    }
    ~Session() {
      if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    void cut() {
      if (done_) return;
      ::shutdown(client_, SHUT_RDWR);
      if (const int server = server_.load(); server >= 0) ::shutdown(server, SHUT_RDWR);
      up_.stop();
      down_.stop();
    }

   private:
    void run() {
      const auto opened = Clock::now() + line_.shape_.round_trip;  // the handshake's round trip
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      server_ = server;
      sockaddr_in addr = loopback(line_.upstream_port_);
      if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        for (int fd : {client_, server}) {
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::thread up_reader([&] { read_side(client_, up_, opened); });
        std::thread down_reader([&] { read_side(server, down_, opened); });
        std::thread up_writer([&] { write_side(up_, server, false); });
        write_side(down_, client_, true);
        up_writer.join();
        up_reader.join();
        down_reader.join();
      }
      ::close(client_);
      if (server >= 0) ::close(server);
      done_ = true;
    }

    // Reads until the end, stamping each block with the moment it may leave.
    void read_side(int from, Pipe& pipe, Clock::time_point opened) {
      const auto half = line_.shape_.round_trip / 2;
      for (;;) {
        std::string block(64 * 1024, '\0');
        const ssize_t n = ::recv(from, block.data(), block.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        block.resize(size_t(n));
        pipe.put(std::max(Clock::now(), opened) + half, std::move(block));
      }
      pipe.put(Clock::now() + half, {});
    }

    void write_side(Pipe& pipe, int to, bool towards_client) {
      std::pair<Clock::time_point, std::string> block;
      while (pipe.take(block)) {
        std::this_thread::sleep_until(block.first);
        if (block.second.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        if (towards_client) std::this_thread::sleep_until(line_.take_line(block.second.size()));
        for (size_t at = 0; at < block.second.size();) {
          const ssize_t n =
              ::send(to, block.second.data() + at, block.second.size() - at, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            cut();
            return;
          }
          at += size_t(n);
        }
        if (towards_client) line_.down_ += block.second.size();
      }
    }

    SlowLine& line_;
    int client_;
    std::atomic<int> server_{-1};
    Pipe up_, down_;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard guard(sessions_lock_);
      sessions_.remove_if([](const auto& s) { return s->done(); });
      sessions_.push_back(std::make_unique<Session>(*this, client));
    }
  }

  const int upstream_port_;
  const Shape shape_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> down_{0};
  std::mutex line_lock_;
  Clock::time_point line_free_at_{};
  std::mutex sessions_lock_;
  std::list<std::unique_ptr<Session>> sessions_;
  std::thread accepting_;
};

}  // namespace kvr::bench
