// The first request a browser sends to the sign-in's loopback listener, over a real socket: the
// fuzzed request comes first, then a good callback, so every wait ends at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/api/signin_callback.hpp"
#include "core/error.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

void send_request(uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    kvr::fuzz::finding("no connection to the listener");
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::close(fd);  // gone at once: a reply to it must not hold the wait up
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;  // one read of the listener's
  kvr::fuzz::scratch_dir();
  kvr::LoopbackListener listener;  // one per input: nothing left over reaches the next
  const std::string_view request = kvr::fuzz::text_of(data, size);
  send_request(listener.port(), request);
  send_request(listener.port(), "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
  kvr::CallbackWait wait;
  wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  wait.read_limit = std::chrono::seconds(2);
  try {
    kvr::Callback callback = kvr::wait_for_callback(listener, wait);
    kvr::fuzz::require(!callback.code.empty() || !callback.state.empty() ||
                           request.find("/callback") != std::string_view::npos,
                       "a callback came from a request that names no callback");
  } catch (const kvr::Error& e) {
    const auto* kind = e.find<kvr::SignInError>();
    kvr::fuzz::require(!kind || *kind != kvr::SignInError::TimedOut,
                       "the wait ran to its deadline with a good callback waiting");
  }
  kvr::callback_query_param(kvr::request_target_query(request), "code");
  return 0;
}
