// The reply headers as the HTTP layer reads them: which block is the final response's, and what a
// server's header lines cannot do to it; and compressed replies, asked for only when opted in,
// decoded within a bound.
#include "core/api/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api/header_block.hpp"
#include "core/base/fd.hpp"
#include "tests/core/api/test_server.hpp"

namespace kvr::http {
namespace {

// The code must be exactly three digits: 2000 has one too many, 20 one too few, and a sign is no
// digit. 0 stands for no code, so a caller can tell it from a real status.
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

// Lines go in one at a time with their line ends, and the blank line closes a block. A 1xx block
// or a redirect that has a Location is passed over for the block to come; once a final block has
// closed, later lines do not undo it.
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
    // A new object for each case, since it carries what it has seen from one block to the next.
    HeaderBlocks blocks;
    for (const std::string& line : c.lines) blocks.add_line(line);
    EXPECT_EQ(blocks.final_headers(), c.final_headers) << c.name;
  }
}

// A server on 127.0.0.1 that answers requests with `replies` byte for byte, in order, keeping
// each connection open for the client's next request, and closes once every reply has gone. It
// keeps the requests' heads for the test to read.
class RawServer {
 public:
  explicit RawServer(std::string reply) : RawServer(std::vector<std::string>{std::move(reply)}) {}
  explicit RawServer(std::vector<std::string> replies)
      : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays 0, so the kernel picks a free one and tests do not collide; getsockname then
    // reads the choice back into addr.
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
    // Started last, once port_ is set, because the thread works on this object's members from here
    // on.
    thread_ = std::thread([this, replies = std::move(replies)] {
      size_t next = 0;
      // A reply counts as used once it has been sent in full. If the client hangs up first, next
      // stays where it is and the same reply goes to the next connection accepted.
      while (next < replies.size()) {
        Fd conn(::accept(listener_.get(), nullptr, nullptr));
        if (conn.get() < 0) return;
        ++connections_;
        while (next < replies.size() && answer(conn.get(), replies[next])) ++next;
      }
    });
  }
  // Joins through request(), as destroying a thread that is still joinable ends the process. The
  // join waits until the replies have gone, so a test has to send at least as many requests as it
  // gave replies, or it hangs here.
  ~RawServer() { request(); }

  // The requests as they came, once every reply has gone.
  const std::string& request() {
    // After the join the server thread is done, so request_ and connections_ can be read without a
    // lock. The joinable check lets this be called again, as the destructor does.
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  // Connections accepted, once every reply has gone.
  int connections() {
    request();
    return connections_;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  // Reads one request head and sends `reply`; false when the client hung up first.
  bool answer(int conn, const std::string& reply) {
    // request_ collects the heads one after another. Searching from this request's start keeps the
    // blank line of an earlier head from ending the loop before anything is read.
    const size_t start = request_.size();
    char buf[4096];
    while (request_.find("\r\n\r\n", start) == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return false;
      request_.append(buf, size_t(n));
    }
    for (size_t sent = 0; sent < reply.size();) {
      // send may take less than it was given, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; without it SIGPIPE would kill the test process.
      const ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }

  Fd listener_;
  int port_ = 0;
  int connections_ = 0;
  std::string request_;
  std::thread thread_;
};

Client loopback_client() {
  ClientOptions options;
  options.user_agent = "test";
  options.allow_loopback_http = true;
  return Client(options);
}

TEST(HttpClient, AFoldedFirstHeaderLineAfterAnEarlierReplyIsReadSafely) {
  // libcurl 7.88 keeps a pointer to the last header of a handle's previous transfer and appends a
  // folded first line to it after freeing it: a handle must never make a second transfer.
  RawServer server(std::vector<std::string>{
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-First: one\r\n\r\nfirst",
      "HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 6\r\n\r\nsecond",
  });
  Client client = loopback_client();
  Request request;
  request.url = server.url();
  const Response first = client.send(request);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "first");
  // A thrown Error, a body error and a fully read second reply are all accepted. What matters is
  // that the folded line is handled without touching freed memory.
  try {
    const Response second = client.send(request);
    if (!second.body_error) {
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(second.body, "second");
    }
  } catch (const Error& e) {
    EXPECT_FALSE(e.text().empty());
  }
  // A single connection shows that the folded line did arrive right behind the earlier reply,
  // which is the situation under test.
  EXPECT_EQ(server.connections(), 1) << "the second request did not reuse the connection";
}

TEST(HttpClient, AStatusLikeHeaderInACutShortReplyKeepsTheStatus) {
  for (const char* header : {"HTTP/x: 100", "HTTP/x: 99999999999999999999"}) {
    // Announces 100 bytes, sends 5 and closes, as this is the server's one reply. The client has
    // to report that as a body error beside the 200, so an exception counts as a failure below.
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

// A server that keeps its connections open for as many requests as come.
struct KeepAliveServer {
  test::TestServer server;
  KeepAliveServer() {
    // Well above the 30 and 80 requests the tests send, so the server does not end a connection on
    // its own and spoil the count.
    server.server.set_keep_alive_max_count(1000);
    server.answer_all("{}");
    server.start();
  }
  // Tells connections apart by the client's port: requests sent over one connection share it, so
  // the size of the set is the number of connections.
  std::set<int> connections() const {
    std::set<int> ports;
    for (const test::SeenRequest& seen : server.seen()) ports.insert(seen.remote_port);
    return ports;
  }
};

TEST(HttpClient, RequestsOneAfterAnotherReuseOneConnection) {
  KeepAliveServer server;
  Client client = loopback_client();
  Request request;
  request.url = server.server.base() + "/x";
  for (int i = 0; i < 30; ++i) ASSERT_EQ(client.send(request).status, 200) << i;
  EXPECT_EQ(server.server.seen().size(), 30u);
  EXPECT_EQ(server.connections().size(), 1u);
}

TEST(HttpClientThreads, EightStreamsAtOnceKeepTheirConnections) {
  // As the part downloads do: eight threads, each sending one request after another.
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  KeepAliveServer server;
  // One client is shared by the eight threads, so its connection reuse is tested under concurrent
  // sends.
  Client client = loopback_client();
  Request request;
  request.url = server.server.base() + "/x";
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        round.arrive_and_wait();  // all eight in flight together
        try {
          // Failures are counted, not asserted: a thread that left the loop early would leave the
          // other seven waiting at the barrier for good.
          if (client.send(request).status != 200) ++failed;
        } catch (const Error&) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(server.server.seen().size(), size_t(kThreads * kRounds));
  // An upper bound, not an equality: a thread that finishes before another has started sending can
  // pass its connection on, so fewer than eight is fine.
  EXPECT_LE(server.connections().size(), size_t(kThreads));
}

// A gzip stream of `size` bytes, which `fill` writes block by block, told each block's offset.
std::string gzip_of(uint64_t size, const std::function<void(std::string&, uint64_t)>& fill) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own. Level 1 keeps the inputs of hundreds of MiB quick to build.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  std::string block;
  char buf[1 << 16];
  int flush = Z_NO_FLUSH;
  // The loop ends on the flush mode, not on the offset, so a size of 0 still runs once and yields
  // a complete, empty gzip stream.
  for (uint64_t offset = 0; flush != Z_FINISH; offset += block.size()) {
    // Blocks are at most 1 MiB, so a large input is not held in memory at once; 2.5 MiB goes
    // through as 1, 1 and 0.5. They start zeroed, so a fill that does nothing gives zeros.
    block.assign(size_t(std::min<uint64_t>(size - offset, 1 << 20)), '\0');
    fill(block, offset);
    flush = offset + block.size() == size ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(block.data());
    z.avail_in = uInt(block.size());
    // A completely filled output buffer may mean more is waiting inside zlib, so deflate is called
    // again until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string gzip_of(std::string_view text) {
  return gzip_of(text.size(), [&](std::string& block, uint64_t offset) {
    block.assign(text.substr(size_t(offset), block.size()));
  });
}

// Content-Length counts the bytes as sent, so for a gzip body it is the compressed size. An empty
// encoding leaves the Content-Encoding line out.
std::string reply_with(std::string_view encoding, std::string_view body) {
  std::string coding = encoding.empty() ? "" : fmt::format("Content-Encoding: {}\r\n", encoding);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      coding, body.size(), body);
}

bool asks_for_encodings(const std::string& request) {
  // The line break in front ties the match to the start of a header line, so the same words inside
  // a value do not count.
  return request.find("\r\nAccept-Encoding: ") != std::string::npos;
}

TEST(HttpClient, OnlyAnOptedInRequestAsksForAndDecodesACompressedReply) {
  const std::string json = R"({"games":[)" + std::string(4000, ' ') + "]}";
  const std::string gzipped = gzip_of(json);
  const struct {
    const char* name;
    bool opted_in;
    std::string reply;
    std::string body;
  } cases[] = {
      {"a gzip reply, decoded", true, reply_with("gzip", gzipped), json},
      {"a server that ignores the ask", true, reply_with("", json), json},
      {"not asked: the body as sent", false, reply_with("gzip", gzipped), gzipped},
      {"not asked, not compressed", false, reply_with("", json), json},
  };
  Client client = loopback_client();
  for (const auto& c : cases) {
    RawServer server(c.reply);
    Request request;
    request.url = server.url();
    request.compressed_reply = c.opted_in;
    const Response r = client.send(request);
    // The text is read just when the check fails, which is when body_error is set; on success the
    // streamed part is not evaluated.
    EXPECT_FALSE(r.body_error) << c.name << ": " << r.body_error->text;
    EXPECT_EQ(r.body, c.body) << c.name;
    // request() waits for the server thread, so the head is complete by the time it is searched.
    const std::string& head = server.request();
    EXPECT_EQ(asks_for_encodings(head), c.opted_in) << c.name << ": " << head;
    if (c.opted_in) {
      for (const char* coding : {"gzip", "br", "zstd"}) {
        EXPECT_NE(head.find(coding), std::string::npos) << c.name << ": " << coding;
      }
    }
  }
}

TEST(HttpClient, ACorruptCompressedBodyIsABodyError) {
  const std::string gzipped = gzip_of(std::string(100000, 'x') + "end");
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"no gzip at all", "this is no gzip stream"},
      {"a byte changed",
       [&] {
         std::string s = gzipped;
         s[s.size() / 2] ^= 0x55;
         return s;
       }()},
      {"the check sum changed",
       [&] {
         std::string s = gzipped;
         // A gzip stream ends in a 4-byte CRC and a 4-byte length. The sixth byte from the end
         // lies in the CRC, so the data itself decodes in full and just the final check can
         // notice.
         s[s.size() - 6] ^= 0x55;
         return s;
       }()},
  };
  Client client = loopback_client();
  for (const auto& c : cases) {
    RawServer server(reply_with("gzip", c.body));
    Request request;
    request.url = server.url();
    request.compressed_reply = true;
    const Response r = client.send(request);
    EXPECT_EQ(r.status, 200) << c.name;
    ASSERT_TRUE(r.body_error) << c.name << ": " << r.body.size() << " bytes";
    EXPECT_TRUE(r.body_error->text.starts_with("error reading the reply of " + server.url()))
        << r.body_error->text;
  }
}

// The process's peak memory so far, in KiB on Linux. It does not fall when memory is freed, so a
// short-lived spike during a transfer still shows.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(HttpClient, AReplyThatDecodesFarBeyondWhatWasSentStopsEarly) {
  // 512 MiB of zeros travel as about 2.3 MiB. Kept whole they would take at least 512 MiB; cut
  // at the bound they take well under half that, even with a sanitizer's allocator keeping
  // freed blocks.
  const std::string bomb = gzip_of(uint64_t(512) << 20, [](std::string&, uint64_t) {});
  // Makes sure the compressed body is small; otherwise a large decoded size could be within
  // proportion to what was sent.
  ASSERT_LT(bomb.size(), size_t(4) << 20);
  RawServer server(reply_with("gzip", bomb));
  Client client = loopback_client();
  Request request;
  request.url = server.url();
  request.compressed_reply = true;
  // Taken after the compressed body has been built, so that building it does not count towards the
  // growth.
  const long before = max_rss_kib();
  const Response r = client.send(request);
  const long grown_mib = (max_rss_kib() - before) / 1024;
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.body_error);
  EXPECT_EQ(r.body_error->text, fmt::format("error reading the reply of {}: the reply decodes to "
                                            "far more than was sent",
                                            server.url()));
  // What had been decoded before the stop is dropped, so a caller cannot mistake a prefix for the
  // reply.
  EXPECT_TRUE(r.body.empty());
  EXPECT_LT(grown_mib, 256) << "the decoded body was kept past its bound";
}

TEST(HttpClient, ALargeReplyWithinTheRatioOfWhatWasSentIsKeptWhole) {
  // 72 MiB, over the 64 MiB floor, that compress about 40 to 1: each KiB starts with 24
  // pseudo-random bytes, so the bound follows the bytes that arrived, counted as they arrive.
  const uint64_t size = uint64_t(72) << 20;
  uint32_t state = 1;
  auto fill = [&](std::string& block, uint64_t) {
    std::fill(block.begin(), block.end(), 'a');
    for (size_t i = 0; i < block.size(); i += 1024) {
      for (size_t j = i; j < std::min(block.size(), i + 24); ++j) {
        // A linear congruential step that wraps at 32 bits. The top byte is used because the low
        // bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        block[j] = char(state >> 24);
      }
    }
  };
  const std::string body = gzip_of(size, fill);
  // Pins the ratio between 20 and 100 to 1, a body of roughly 0.7 to 3.6 MiB, so the test keeps
  // its point if zlib compresses a little differently.
  ASSERT_GT(body.size(), size / 100);
  ASSERT_LT(body.size(), size / 20);
  RawServer server(reply_with("gzip", body));
  Client client = loopback_client();
  Request request;
  request.url = server.url();
  request.compressed_reply = true;
  const Response r = client.send(request);
  EXPECT_FALSE(r.body_error) << r.body_error->text;
  EXPECT_EQ(r.body.size(), size);
  // Starting again from 1 repeats the same bytes in one call over the whole 72 MiB. That matches
  // the block-wise run because 1 MiB blocks are multiples of 1024, so the random runs begin at the
  // same offsets.
  state = 1;
  std::string expected(size_t(size), '\0');
  fill(expected, 0);
  // Compared as a plain bool, so a mismatch does not print two 72 MiB strings.
  EXPECT_TRUE(r.body == expected);
}

// A server on 127.0.0.1 that answers one request with a 200 whose body is `size` zero bytes,
// announced or chunked, sent until the client hangs up.
class ZeroServer {
 public:
  ZeroServer(uint64_t size, bool chunked) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("zero server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, size, chunked] {
      Fd conn(::accept(listener_.get(), nullptr, nullptr));
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, size_t(n));
      }
      // One block is sent again and again, so the server needs about 1 MiB however large the body
      // is.
      const std::string block(1 << 20, '\0');
      auto send_all = [&](std::string_view bytes) {
        for (size_t done = 0; done < bytes.size();) {
          const ssize_t n =
              ::send(conn.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
          if (n <= 0) return false;  // the client hung up
          done += size_t(n);
          // Counted after each send, so a transfer broken off midway is still measured. Headers
          // and chunk framing are included.
          sent_ += uint64_t(n);
        }
        return true;
      };
      // The formatted header is a temporary that lives until send_all returns, so the view onto it
      // stays valid.
      if (!send_all(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size))) {
        return;
      }
      for (uint64_t left = size; left > 0;) {
        const std::string_view part(block.data(), size_t(std::min<uint64_t>(left, block.size())));
        // Each chunk is its size in hex, a line break, the data and another line break; a full 1
        // MiB block is announced as 100000.
        if (chunked && !send_all(fmt::format("{:x}\r\n", part.size()))) return;
        if (!send_all(part) || (chunked && !send_all("\r\n"))) return;
        left -= part.size();
      }
      // A chunk of size zero ends a chunked body; without it the client would take the reply as
      // cut short.
      if (chunked) send_all("0\r\n\r\n");
    });
  }
  ~ZeroServer() { sent(); }

  // Bytes sent, once the client hung up or took them all.
  uint64_t sent() {
    // Blocks until the client hangs up or has taken the whole body, so call it after the request;
    // before that the thread would still be waiting for one. The join also makes sent_ readable
    // without a lock.
    if (thread_.joinable()) thread_.join();
    return sent_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  Fd listener_;
  int port_ = 0;
  uint64_t sent_ = 0;
  std::thread thread_;
};

// Runs once with an announced length and once chunked, where no length warns the client in
// advance, so the bound also has to hold on the bytes as they arrive.
TEST(HttpClient, ABodyKeptWholeStopsAtItsBound) {
  // Gigabytes of a plain body: the transfer ends once the bound is passed, not at the time-out.
  const uint64_t size = uint64_t(4) << 30;
  const struct {
    const char* name;
    bool chunked;
    bool compressed_reply;  // as API replies and the manifest ask; the server sends it plain
  } cases[] = {
      {"announced, asked as it lies", false, false},
      {"chunked, asked compressed", true, true},
  };
  Client client = loopback_client();
  for (const auto& c : cases) {
    ZeroServer server(size, c.chunked);
    Request request;
    request.url = server.url();
    request.compressed_reply = c.compressed_reply;
    const Response r = client.send(request);
    EXPECT_EQ(r.status, 200) << c.name;
    ASSERT_TRUE(r.body_error) << c.name;
    EXPECT_EQ(r.body_error->text,
              fmt::format("error reading the reply of {}: the reply is larger than 256 MiB",
                          server.url()))
        << c.name;
    EXPECT_TRUE(r.body.empty()) << c.name;
    // The server counts what the kernel accepted, which can run ahead of what the client has read.
    // The extra 64 MiB leaves room for socket buffers and is still far below the 4 GiB on offer.
    EXPECT_LT(server.sent(), kMaxKeptBody + (uint64_t(64) << 20)) << c.name;
  }
}

}  // namespace
}  // namespace kvr::http
