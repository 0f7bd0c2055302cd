// The first request a browser sends to the sign-in's loopback listener, over a real socket: the
// fuzzed request comes first, then a good callback, so every wait ends at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/api/signin_callback.hpp"
#include "core/base/error.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

void send_request(uint16_t port, std::string_view bytes) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Thousands of connections a second use up the local ports (each waits a while after its
  // close): then wait for ports to come free rather than call it a finding. A connect cut short
  // by a signal (libFuzzer's timer) is made again on a new socket.
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if ((error != EADDRNOTAVAIL && error != EINTR) || attempt == 100) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      kvr::fuzz::finding("no connection to the listener");
    }
    if (error == EADDRNOTAVAIL) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::close(fd);  // gone at once: a reply to it must not hold the wait up
}

kvr::CallbackWait wait_within(std::chrono::milliseconds limit) {
  kvr::CallbackWait wait;
  wait.deadline = std::chrono::steady_clock::now() + limit;
  wait.read_limit = std::chrono::seconds(2);
  return wait;
}

kvr::fuzz::DeepPoint fuzzed_taken("the fuzzed request taken as the callback");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;  // one read of the listener's
  kvr::fuzz::scratch_dir();
  // One listener for the whole run: a new one per input would use up the local ports.
  static kvr::LoopbackListener listener;
  static uint64_t inputs = 0;
  const std::string marker = "good-" + std::to_string(++inputs);
  const std::string_view request = kvr::fuzz::text_of(data, size);
  send_request(listener.port(), request);
  send_request(listener.port(), "GET /callback?code=c&state=" + marker + " HTTP/1.1\r\n\r\n");
  // The wait must end at once: the good callback is queued behind the fuzzed request.
  bool good = false;
  try {
    good = kvr::wait_for_callback(listener, wait_within(std::chrono::seconds(5))).state == marker;
    if (!good) fuzzed_taken.reached();
  } catch (const kvr::Error& e) {
    const auto* kind = e.find<kvr::SignInError>();
    kvr::fuzz::require(!kind || *kind != kvr::SignInError::TimedOut,
                       "the wait ran to its deadline with a good callback waiting");
  }
  // A wait that ends closes what else it had accepted, so the good one may be gone: one still
  // queued is taken now, briefly, and a later input passes over any left behind.
  if (!good) {
    try {
      kvr::wait_for_callback(listener, wait_within(std::chrono::milliseconds(200)));
    } catch (const kvr::Error&) {
    }
  }
  kvr::callback_query_param(kvr::request_target_query(request), "code");
  return 0;
}
