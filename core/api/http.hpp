// Our small layer over libcurl: one client shared by every request of the process, HTTP/1.1 and
// HTTP/2, TLS checked against the system's certificates. Every transfer runs on a fresh libcurl
// handle; the connections it leaves open are pooled, so a later request reuses them, and DNS
// answers and TLS sessions are shared by all.
// Failures are HttpError values (time-out, connect, other).
//
// What it refuses before sending: any scheme but https, plain http except to a loopback address
// when the client allows it, header names or values with line breaks. Redirects are followed up
// to ten times under the same scheme rule, and libcurl drops an Authorization header on a hop to
// another host, port or scheme. Error texts name a URL without its query, never a header value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace kvr::http {

#ifdef KVR_DEV_BUILD
inline constexpr bool kDevBuild = true;
#else
inline constexpr bool kDevBuild = false;
#endif

struct Header {
  std::string name;
  std::string value;  // never logged or put in an error text
};

// A body kept whole, as it arrived or decoded, ends as a body error past this: far above any
// reply or manifest the service sends, so a bad server cannot fill the memory with one.
inline constexpr uint64_t kMaxKeptBody = uint64_t(256) << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // the whole exchange
  // When set, only a status it accepts has its body read; the others end after the headers.
  std::function<bool(int status)> wants_body;
  // When set, the body is handed over block by block as it arrives instead of being kept (the
  // caller bounds it), with the length the reply announced in "Content-Length" (none when it
  // announced none). Returning false ends the transfer: the response then carries a body error.
  std::function<bool(std::string_view block, std::optional<uint64_t> announced)> on_block;
  // Asks for the body in any encoding libcurl decodes ("Accept-Encoding"; the server may ignore
  // it) and hands it over decoded. A body that decodes to more than 64 MiB and 100 times what
  // arrived ends as a body error. libcurl takes a compressed stream that stops early, within a
  // whole HTTP body, for complete: use it for documents whose readers check them whole (JSON,
  // signed manifests). Not with on_block, whose announced length would be the encoded one.
  bool compressed_reply = false;
};

struct Response {
  int status = 0;
  std::string body;
  // The status arrived but the body did not come whole (cut off, time limit passed).
  std::optional<HttpError> body_error;
};

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Plain http to 127.0.0.0/8, ::1 and localhost: for the development build and for tests.
  bool allow_loopback_http = kDevBuild;
};

class Client {
 public:
  // Throws the message "http client" when the user agent is no valid header value.
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the reply is in or a time limit passes; safe to call from many threads.
  // Throws Error(HttpError) when no status arrived.
  Response send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// A header value may hold visible ASCII, blanks, tabs and bytes from 0x80 up, nothing else.
bool valid_header_value(std::string_view value);

// 127.0.0.0/8, ::1 (bracketed or not) and "localhost", compared without case.
bool is_loopback_host(std::string_view host);

// The URL without its query and fragment, for error texts (a signed URL's query is a secret).
std::string url_for_error(std::string_view url);

// "Not Found" for 404; "<unknown status code>" for a number without a standard phrase.
std::string_view reason_phrase(int status);
// "404 Not Found": the three-digit number, a blank and the reason phrase.
std::string status_text(int status);

}  // namespace kvr::http
