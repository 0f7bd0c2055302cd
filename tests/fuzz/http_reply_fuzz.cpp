// Replies of a hostile server, served from 127.0.0.1 to the real HTTP client and the real readers
// of what the service and the content host send: the client's send with its header and body
// callbacks, the decoded-size bound and the redirect rule; the API request with the service's
// error body, the channel, the account status, the news and any JSON reply; the manifest download
// with its SHA-256 check; a part fetched (its token renewed on a 403) and proven; the sign-in's
// token exchange; the catalogue refresh. A fresh client per input.
//
// Input: the first byte picks the reader, the second its options; the rest is the server's
// replies, split at "\n--next--\n". Each request gets the next one, byte for byte, on the
// connection it came on, which stays open until it has been quiet for a few milliseconds. In a
// reply, "@catalogue@", "@manifest@" and "@part@" stand for the signed catalogue, the signed
// manifest and the part this target trusts (made here with fixed keys), and "@length@" in its head
// for the length of what follows the head. Every address but 127.0.0.1 goes to a stand-in proxy of
// this target that answers nothing, so no request leaves the machine.
//
// Properties: nothing but an error of ours comes back, and an API request fails only with an
// ApiError (an error status as the service's error whatever its body); plain http goes only to
// loopback addresses and no other scheme is asked; the bearer header reaches only the address it
// was given for; no body is kept for a status the caller refused, and one asked as it lies is no
// longer than what was sent; a reader hands back only what this target trusts (a manifest whose
// bytes hash as announced, a part that proves, a catalogue signed with its key); a sign-in ends
// with a token exactly when it stores one; a refused sign-in is asked again without its token.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/api/catalogue_fetch.hpp"
#include "core/api/channel.hpp"
#include "core/api/client.hpp"
#include "core/api/download_source.hpp"
#include "core/api/http.hpp"
#include "core/api/signin.hpp"
#include "core/api/status.hpp"
#include "core/api/token_store.hpp"
#include "core/base/crypto.hpp"
#include "core/base/envelope.hpp"
#include "core/base/error.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/local/folders.hpp"
#include "core/state/app.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/recording_desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kvr::fuzz::require;
using namespace std::chrono_literals;

// A connection quiet this long is closed: how a reply without a length ends, and how a client
// that waits for more than was sent learns there is none.
constexpr auto kQuiet = 10ms;
constexpr std::string_view kNextReply = "\n--next--\n";
constexpr size_t kMaxReplies = 16;
constexpr const char* kToken = "fuzz-token";

// ---- the server ----

struct SeenRequest {
  bool at_proxy = false;
  std::string method;
  std::string target;
  std::string host;
  std::optional<std::string> authorization;
};

// The value of a header of a request head, its leading blanks dropped; none when absent.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line = head.substr(start, at - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
  }
  return std::nullopt;
}

int listen_on_loopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    kvr::fuzz::finding("no loopback listener");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The service on one port and the proxy for every other address on another, both answered by
// one thread. Replies are served to the requests of one input, in order.
class ReplyServer {
 public:
  ReplyServer() {
    service_ = listen_on_loopback(service_port_);
    proxy_ = listen_on_loopback(proxy_port_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) kvr::fuzz::finding("no pipe");
    std::thread([this] { run(); }).detach();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(service_port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(service_port_); }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }

  void begin(std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(std::make_move_iterator(replies.begin()),
                    std::make_move_iterator(replies.end()));
    seen_.clear();
  }

  // Closes every connection (so the server closes first and the client's ports come free at
  // once) and hands over what the requests of the input looked like.
  std::vector<SeenRequest> end() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    const char byte = 0;
    if (::write(wake_[1], &byte, 1) < 0) kvr::fuzz::finding("no wake-up");
    ended_.wait(lock, [&] { return !ending_; });
    replies_.clear();
    return std::move(seen_);
  }

 private:
  struct Conn {
    int fd = -1;
    bool at_proxy = false;
    std::string in;
    Clock::time_point active = Clock::now();
  };

  void run() {
    std::vector<Conn> conns;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {service_, POLLIN, 0}, {proxy_, POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), conns.empty() ? -1 : 2);
      const auto now = Clock::now();
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        const short events = fds[3 + i].revents;
        if (events & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0 || !take(c, std::string_view(buf, size_t(n)))) {
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
          c.active = now;
        } else if (now - c.active > kQuiet) {
          ::close(c.fd);
          c.fd = -1;
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
      for (int listener : {service_, proxy_}) {
        if (fds[listener == service_ ? 1 : 2].revents & POLLIN) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) conns.push_back({fd, listener == proxy_, {}, now});
        }
      }
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard lock(mutex_);
        if (ending_) {
          for (const Conn& c : conns) ::close(c.fd);
          conns.clear();
          ending_ = false;
          ended_.notify_all();
        }
      }
    }
  }

  // Takes bytes of a request; false when the connection is to be closed.
  bool take(Conn& c, std::string_view bytes) {
    c.in.append(bytes);
    for (;;) {
      const size_t head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) return c.in.size() < 65536;
      const std::string_view head = std::string_view(c.in).substr(0, head_end + 2);
      const std::string length_text(header_value(head, "Content-Length").value_or("0"));
      const size_t length = size_t(std::strtoull(length_text.c_str(), nullptr, 10));
      if (c.in.size() < head_end + 4 + length) return true;
      SeenRequest seen;
      seen.at_proxy = c.at_proxy;
      const std::string_view line = head.substr(0, head.find("\r\n"));
      seen.method = std::string(line.substr(0, line.find(' ')));
      const size_t target_at = line.find(' ');
      if (target_at != std::string_view::npos) {
        const std::string_view rest = line.substr(target_at + 1);
        seen.target = std::string(rest.substr(0, rest.find(' ')));
      }
      seen.host = std::string(header_value(head, "Host").value_or(""));
      if (const auto authorization = header_value(head, "Authorization")) {
        seen.authorization = std::string(*authorization);
      }
      c.in.erase(0, head_end + 4 + length);
      std::optional<std::string> reply;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        // Only the service's own requests are answered; the proxy answers nothing.
        if (!c.at_proxy && seen.target.starts_with("/") && !replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      if (!reply) return false;
      for (size_t sent = 0; sent < reply->size();) {
        const ssize_t n = ::send(c.fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
      }
    }
  }

  int service_ = -1, proxy_ = -1;
  uint16_t service_port_ = 0, proxy_port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;
  std::deque<std::string> replies_;
  std::vector<SeenRequest> seen_;
};

// ---- what this target trusts ----

std::string key_text(const kvr::Ed25519SigningKey& key) {
  const auto pub = key.public_key();
  return kvr::base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
}

std::string signed_document(std::string_view format, const kvr::Ed25519SigningKey& key,
                            std::string_view payload) {
  kvr::Envelope envelope{std::string(format), "key-1", kvr::base64url_encode(payload), ""};
  envelope.sig = kvr::base64url_encode(key.sign(envelope.payload));
  return kvr::write_envelope(envelope);
}

struct Trusted {
  ReplyServer server;
  kvr::Ed25519SigningKey catalogue_key = kvr::Ed25519SigningKey::from_seed(std::string(32, 'c'));
  kvr::Ed25519SigningKey release_key = kvr::Ed25519SigningKey::from_seed(std::string(32, 'r'));
  kvr::Product product;
  std::string chunk;
  std::string chunk_hash;
  std::string part;
  std::string manifest_document;
  kvr::Manifest manifest;
  std::string catalogue_document;
  std::string catalogue_text;  // the opened catalogue, written compact
  kvr::Game game;

  Trusted() {
    kvr::fuzz::scratch_dir();  // the data folder, before anything reads it
    // Every address but the service's goes to the proxy, which answers nothing.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) {
      ::unsetenv(name);
    }
    for (const char* name : {"all_proxy", "ALL_PROXY"}) ::setenv(name, server.proxy().c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1/32", 1);

    product = kvr::product();
    product.environments.production.api = server.base();
    product.environments.production.catalogue_public_key = key_text(catalogue_key);

    for (int i = 0; i < 200; ++i) {
      chunk += "a chunk of a game file, line " + std::to_string(i) + "\n";
    }
    chunk_hash = kvr::sha256_hex(chunk);
    part.resize(ZSTD_compressBound(chunk.size()));
    part.resize(ZSTD_compress(part.data(), part.size(), chunk.data(), chunk.size(), 3));

    const std::string manifest_payload = fmt::format(
        R"({{"format":"demo-manifest","v":1,"build":"1","commit":"c","flavour":"linux",)"
        R"("created":1700000000,"files":[{{"path":"bin/run","size":{},"sha256":"{}",)"
        R"("chunks":[["{}",{}]],"exec":true}}]}})",
        chunk.size(), chunk_hash, chunk_hash, chunk.size());
    manifest_document = signed_document("demo-signed-manifest", release_key, manifest_payload);
    manifest = kvr::open_signed_manifest(kvr::read_envelope(std::string_view(manifest_document)),
                                         "demo", key_text(release_key));

    const std::string catalogue_payload = fmt::format(
        R"({{"v":1,"env":"production","at":1700000000,"account":null,"games":[{{"id":"demo",)"
        R"("state":"","sort":0,"name":"Demo","studio":"","tagline":"","site":"","siteStaging":"",)"
        R"("links":{{}},"channels":[],"build":{{"executables":["bin/run"],)"
        R"("prerequisites":null,"passDataDirArg":null}},"macos":null,)"
        R"("linux":{{"executables":["bin/run"]}},"folders":{{"data":"Demo","defaultGame":"Demo",)"
        R"("saves":[]}},"contract":{{"formatPrefix":"demo","envPrefix":"DEMO"}},)"
        R"("releasePublicKey":"{}","theme":null,"art":null,"text":null,"legacy":null,)"
        R"("you":{{"visible":true,"install":true,"tester":false,"grade":"","channels":["main"]}}}}]}})",
        key_text(release_key));
    catalogue_document = signed_document("kvr-catalogue", catalogue_key, catalogue_payload);
    kvr::Catalogue catalogue;
    try {
      catalogue =
          kvr::open_catalogue(kvr::Environment::Production,
                              kvr::read_envelope(std::string_view(catalogue_document)), product);
    } catch (const kvr::Error& e) {
      std::fprintf(stderr, "%s\n", e.debug().c_str());
      kvr::fuzz::finding("the trusted catalogue does not open");
    }
    if (catalogue.games.size() != 1) kvr::fuzz::finding("the trusted catalogue lost its game");
    catalogue_text = kvr::json::write_compact(catalogue);
    game = catalogue.games.front();
  }

  std::string manifest_url() const { return server.base() + "/builds/1/manifests/1.json"; }
};

Trusted& trusted() {
  static Trusted* t = new Trusted();  // never destroyed: its server thread runs to the end
  return *t;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::vector<std::string> replies_of(std::string_view input, const Trusted& t) {
  std::vector<std::string> replies;
  while (replies.size() < kMaxReplies) {
    const size_t end = input.find(kNextReply);
    std::string reply(input.substr(0, end));
    replace_all(reply, "@catalogue@", t.catalogue_document);
    replace_all(reply, "@manifest@", t.manifest_document);
    replace_all(reply, "@part@", t.part);
    const size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = reply.substr(0, head_end);
      replace_all(head, "@length@", std::to_string(reply.size() - head_end - 4));
      reply.replace(0, head_end, head);
    }
    replies.push_back(std::move(reply));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + kNextReply.size());
  }
  return replies;
}

// ---- the rules every request keeps ----

bool is_http_to_loopback(std::string_view target) {
  if (!target.starts_with("http://")) return false;
  std::string_view authority = target.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return kvr::http::is_loopback_host(host);
}

void check_requests(const std::vector<SeenRequest>& seen, const Trusted& t) {
  for (const SeenRequest& r : seen) {
    if (r.authorization) {
      require(!r.at_proxy && r.host == t.server.host(),
              "the bearer header went to another address than the one it was given for");
    }
    if (r.at_proxy && r.method != "CONNECT" && !r.target.starts_with("/")) {
      require(is_http_to_loopback(r.target),
              "plain http off loopback, or another scheme, was asked");
    }
  }
}

// ---- the readers ----

kvr::ApiClient api_client(std::shared_ptr<const kvr::http::Client> http, const Trusted& t,
                          bool signed_in) {
  kvr::ApiClient client;
  client.api = t.server.base();
  if (signed_in) client.token = kToken;
  client.http_client = std::move(http);
  client.environment = kvr::Environment::Production;
  client.limits.connect = 2s;
  client.limits.request = 3s;
  client.limits.download = 3s;
  return client;
}

kvr::fuzz::DeepPoint read_whole("a reply read whole");
kvr::fuzz::DeepPoint decoded("a compressed reply decoded");
kvr::fuzz::DeepPoint decoded_bound("a reply stopped at the decoded-size bound");
kvr::fuzz::DeepPoint blocks("a body handed over block by block");
kvr::fuzz::DeepPoint redirect_followed("a redirect followed");
kvr::fuzz::DeepPoint redirect_refused("a redirect refused by the scheme rule");
kvr::fuzz::DeepPoint error_body("the service's error body read");
kvr::fuzz::DeepPoint channel_read("a channel read");
kvr::fuzz::DeepPoint status_read("an account status read");
kvr::fuzz::DeepPoint news_read("news posts read");
kvr::fuzz::DeepPoint json_reply("any JSON reply read");
kvr::fuzz::DeepPoint manifest_opened("a manifest opened");
kvr::fuzz::DeepPoint manifest_refused("a manifest refused by its hash");
kvr::fuzz::DeepPoint part_proven("a part proven");
kvr::fuzz::DeepPoint token_renewed("a download token renewed");
kvr::fuzz::DeepPoint signed_in("a sign-in finished with a token");
kvr::fuzz::DeepPoint catalogue_refreshed("a catalogue refreshed");
kvr::fuzz::DeepPoint asked_again("a refused sign-in asked again signed out");

// Options: 1 compressed reply, 2 the body of 200 only, 4 block by block, 8 and 16 the method
// (GET, POST, HEAD, PUT), 32 a bearer header.
// Returns whether a send ended with a success.
bool send_raw(const kvr::http::Client& client, uint8_t options, const Trusted& t, size_t replies,
              size_t served, std::vector<std::string>& asked) {
  bool succeeded = false;
  for (size_t i = 0; i < std::min<size_t>(3, replies); ++i) {
    kvr::http::Request request;
    request.url = fmt::format("{}/r{}", t.server.base(), i);
    asked.push_back(fmt::format("/r{}", i));
    request.timeout = 3s;
    request.compressed_reply = options & 1;
    const bool only_200 = options & 2;
    if (only_200) request.wants_body = [](int status) { return status == 200; };
    uint64_t handed = 0;
    if (options & 4) {
      request.on_block = [&](std::string_view block, std::optional<uint64_t>) {
        handed += block.size();
        return true;
      };
    }
    static constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT"};
    request.method = kMethods[(options >> 3) & 3];
    if (request.method != "GET" && request.method != "HEAD") request.body = "{}";
    if (options & 32) request.headers.push_back({"Authorization", std::string("Bearer ") + kToken});
    try {
      const kvr::http::Response r = client.send(request);
      require(r.status >= 0 && r.status <= 999, "a status out of range");
      require(r.body.size() <= kvr::http::kMaxKeptBody, "a body kept past its bound");
      if (only_200 && r.status != 200) require(r.body.empty(), "a refused status's body was kept");
      if (!request.compressed_reply) {
        require(r.body.size() + handed <= served, "more body than the server sent");
      }
      if (request.on_block) {
        require(r.body.empty(), "a body handed over block by block was also kept");
        if (handed > 0) blocks.reached();
      }
      if (!r.body_error) {
        if (!r.body.empty()) read_whole.reached();
        if (request.compressed_reply && r.body.size() > served) decoded.reached();
        succeeded |= r.status >= 200 && r.status < 300;
      } else if (r.body_error->text.ends_with("the reply decodes to far more than was sent")) {
        require(r.body.empty(), "a body past its bound was kept");
        decoded_bound.reached();
      }
    } catch (const kvr::Error& e) {
      if (e.text().starts_with("refused to send to ")) redirect_refused.reached();
    }
  }
  return succeeded;
}

// Options: the request (channel, status, news, any JSON).
void read_api(const kvr::ApiClient& client, uint8_t options) {
  try {
    switch (options % 4) {
      case 0:
        kvr::request_channel(client, "demo", "main");
        channel_read.reached();
        break;
      case 1:
        kvr::request_status(client, "demo");
        status_read.reached();
        break;
      case 2:
        if (!kvr::fetch_news(client, std::string("demo")).empty()) news_read.reached();
        break;
      default:
        kvr::api_request_json(client, "POST", "/auth/signout", kvr::json::Value::object());
        json_reply.reached();
        break;
    }
  } catch (const kvr::Error& e) {
    const kvr::ApiError* api = e.find<kvr::ApiError>();
    require(api != nullptr, "an API request failed with no ApiError");
    if (api->variant == kvr::ApiError::Variant::Api) {
      require(api->status < 200 || api->status > 299, "a success status became an API error");
      require(!api->code.empty() && !api->message.empty(), "an API error without its texts");
      if (api->code != "error") error_body.reached();
    } else {
      require(!api->message.empty(), "a network error without a text");
    }
  }
}

// Options: 1 the channel announced no hash.
void read_manifest(const kvr::ApiClient& client, uint8_t options, const Trusted& t) {
  std::optional<std::string> expected;
  if (!(options & 1)) expected = kvr::sha256_hex(t.manifest_document);
  try {
    const kvr::Manifest m = kvr::fetch_manifest(client, t.game, t.manifest_url(), "dl-1", expected);
    require(m == t.manifest, "a manifest opened that this target never signed");
    manifest_opened.reached();
  } catch (const kvr::Error& e) {
    if (e.text() == "the build manifest did not match what the server announced") {
      manifest_refused.reached();
    }
  }
}

void read_one_part(const kvr::ApiClient& client, const Trusted& t) {
  const auto source = kvr::new_download_source(client, "demo", "main", t.manifest_url(), "dl-1",
                                               std::chrono::milliseconds(0));
  try {
    const std::string bytes = kvr::read_part(*source, t.chunk_hash, t.chunk.size());
    require(bytes == t.chunk, "a part proved that is not the chunk");
    part_proven.reached();
  } catch (const kvr::Error&) {
  }
  if (source->token() != "dl-1") token_renewed.reached();
}

// The browser: goes back to the callback with the state it was sent with.
void browse(const std::string& url) {
  const std::string_view query = kvr::request_target_query(url);
  const std::string state = kvr::callback_query_param(query, "state").value_or("");
  const std::string redirect = kvr::callback_query_param(query, "redirect_uri").value_or("");
  const uint16_t port = uint16_t(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "GET /callback?code=fuzz-code&state={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", state);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

void sign_in(const kvr::ApiClient& client, const Trusted& t) {
  kvr::test::RecordingDesktop desktop;
  std::vector<std::thread> browsers;
  desktop.on_open_url = [&](const std::string& url) { browsers.emplace_back(browse, url); };
  kvr::SignInSlot slot;
  std::vector<std::string> stored;
  const kvr::SignInHost host{
      desktop,
      slot,
      [] { return kvr::Environment::Production; },
      [&] { return client; },
      [&](const std::string& token) { stored.push_back(token); },
      [] {
        return kvr::SignInResult{std::string("{}"), ""};
      },
  };
  const kvr::SignInResult result = kvr::run_sign_in(host, t.product, kvr::SignInLimits{5s, 2s});
  for (std::thread& b : browsers) b.join();
  require(result.view.has_value() == (stored.size() == 1), "a sign-in's result and token differ");
  if (result.view) {
    require(!stored.front().empty(), "an empty token was stored");
    signed_in.reached();
  } else {
    require(!result.error.empty(), "a failed sign-in without a sentence");
  }
}

void refresh(const kvr::ApiClient& client, const Trusted& t, kvr::App& app) {
  std::error_code ec;
  std::filesystem::remove(kvr::catalogue_path(kvr::Environment::Production, t.product), ec);
  std::filesystem::remove(kvr::token_file_path(kvr::Environment::Production, t.product), ec);
  app.api = client;
  try {
    if (kvr::refresh_catalogue(app, t.product)) {
      require(app.catalogue && kvr::json::write_compact(*app.catalogue) == t.catalogue_text,
              "a catalogue was taken that this target never signed");
      catalogue_refreshed.reached();
    }
  } catch (const kvr::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Trusted& t = trusted();
  const uint8_t reader = data[0] % 6;
  const uint8_t options = data[1];
  std::vector<std::string> replies = replies_of(kvr::fuzz::text_of(data + 2, size - 2), t);
  const size_t count = replies.size();
  size_t served = 0;
  for (const std::string& r : replies) served += r.size();

  kvr::http::ClientOptions http_options;
  http_options.user_agent = "kvr-fuzz";
  http_options.connect_timeout = 2s;
  http_options.allow_loopback_http = true;
  // Lives until the server has closed its side.
  auto http = std::make_shared<const kvr::http::Client>(http_options);
  const kvr::ApiClient signed_in_client = api_client(http, t, true);
  std::vector<std::string> asked;
  bool succeeded = false;
  kvr::App app;

  t.server.begin(std::move(replies));
  switch (reader) {
    case 0:
      succeeded = send_raw(*http, options, t, count, served, asked);
      break;
    case 1:
      read_api(signed_in_client, options);
      break;
    case 2:
      read_manifest(signed_in_client, options, t);
      break;
    case 3:
      read_one_part(signed_in_client, t);
      break;
    case 4:
      sign_in(api_client(http, t, false), t);
      break;
    default:
      // Options: 1 signed in.
      refresh(api_client(http, t, options & 1), t, app);
      break;
  }
  const std::vector<SeenRequest> seen = t.server.end();
  check_requests(seen, t);

  // A request for an address the client was not given, answered with a success: a Location
  // it followed.
  if (succeeded && std::any_of(seen.begin(), seen.end(), [&](const SeenRequest& r) {
        return !r.at_proxy && std::find(asked.begin(), asked.end(), r.target) == asked.end();
      })) {
    redirect_followed.reached();
  }
  if (reader == 5 && (options & 1) && app.catalogue && !app.api.token) {
    // The token was refused: the request asked again carried none.
    const auto last = std::find_if(seen.rbegin(), seen.rend(), [](const SeenRequest& r) {
      return r.target == "/v1/launcher/catalogue";
    });
    require(last != seen.rend() && !last->authorization,
            "the catalogue was asked again with the refused token");
    asked_again.reached();
  }
  return 0;
}
