// The stand-in's HTTP server: httplib's, reading each connection through a stream of its own
// that bounds what one client can make it hold or wait for. Debian's httplib is a compiled
// library, so its limits cannot be set at build time, and it has none for these: it keeps a
// line until its end however long, any number of header lines, waits five seconds for each
// byte anew, and goes on reading a connection after a refusal that left the request unread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kvr::standin {

struct ConnectionLimits {
  // The request line and headers together: the longest line and all of them. A client that
  // sends more is answered 431 and the connection is closed, before anything more is read.
  size_t head_bytes = 64 * 1024;
  size_t head_lines = 200;
  // From a request's first byte until the last of its body: a client this slow is answered 408
  // and the connection closed. A connection's first request must also begin within this time
  // of its start (else it is closed without a word); later ones may wait the keep-alive time.
  std::chrono::milliseconds request_time{5000};
};

// The protocol's error body: {"error": {"code": ..., "message": ...}}.
std::string error_body(std::string_view code, std::string_view message);

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {}) : limits_(limits) {}

  // Listens with a queue of `depth` connections, in place of the library's five: a burst of
  // connections beyond it is turned away by the system. Call after binding.
  void deepen_listen_queue(int depth);

  // Called while a request is handled (on its connection's thread): the connection closes after
  // the reply, since the rest of the request was left unread.
  static void close_after_reply();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
};

}  // namespace kvr::standin
