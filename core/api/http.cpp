#include "core/api/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/api/header_block.hpp"

namespace kvr::http {

namespace {

constexpr size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;
// A compressed reply may decode to at most the larger of these: a small reply from a bad server
// must not grow into gigabytes in memory.
constexpr uint64_t kDecodedFloor = uint64_t(64) << 20;
constexpr uint64_t kMaxDecodedRatio = 100;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > 32 && c < 127 && c != ':'; });
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = UrlParts{lower(scheme), lower(host)};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// Why a URL may not be asked, or nothing when it may.
std::optional<std::string> refusal(const std::string& url, bool allow_loopback_http) {
  std::optional<UrlParts> parts = parse_url(url);
  if (!parts) return fmt::format("invalid URL {}", url_for_error(url));
  if (parts->scheme == "https") return std::nullopt;
  if (parts->scheme == "http" && allow_loopback_http && is_loopback_host(parts->host)) {
    return std::nullopt;
  }
  return fmt::format("refused to send to {}: only https is allowed", url_for_error(url));
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    default:
      return HttpError::Kind::Other;
  }
}

// State of one transfer, seen by libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  bool allow_loopback_http = false;
  std::string body;
  bool body_checked = false;
  bool body_skipped = false;
  enum class Oversize { No, Kept, Decoded } oversize = Oversize::No;
  HeaderBlocks headers;
  std::optional<std::string> refused;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->headers.add_line(std::string_view(data, size * count));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->body_checked) {
    t->body_checked = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (t->request->wants_body && !t->request->wants_body(int(status))) {
      t->body_skipped = true;
    }
  }
  if (t->body_skipped) return 0;  // ends the transfer: the caller does not want this body
  if (t->request->on_block) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> announced;
    if (length >= 0) announced = uint64_t(length);
    return t->request->on_block(std::string_view(data, size * count), announced) ? size * count : 0;
  }
  const uint64_t kept = t->body.size() + size * count;
  if (kept > kMaxKeptBody) {
    t->oversize = Transfer::Oversize::Kept;
    return 0;
  }
  if (t->request->compressed_reply) {
    // The download size counts the body's bytes as they arrived, before decoding, and already
    // holds the block this one was decoded from.
    curl_off_t wire = 0;
    curl_easy_getinfo(t->handle, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    if (kept > std::max(kDecodedFloor, kMaxDecodedRatio * uint64_t(wire))) {
      t->oversize = Transfer::Oversize::Decoded;
      return 0;
    }
  }
  t->body.append(data, size * count);
  return size * count;
}

// Runs before every request of a transfer, redirect hops included, so each hop obeys the same
// scheme rule as the first URL.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url);
  if (url == nullptr) return CURL_PREREQFUNC_OK;
  if (auto why = refusal(url, t->allow_loopback_http)) {
    t->refused = std::move(why);
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

HttpError make_error(CURL* handle, CURLcode code, const char* detail_buffer,
                     std::string_view what) {
  HttpError e;
  e.kind = kind_of(code);
  std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  e.text = fmt::format("{}: {}", what, detail);
  long os_errno = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    e.source = std::get<SystemError>(system_error(int(os_errno)).cause());
  }
  return e;
}

Error transfer_error(std::string text) {
  return Error(HttpError{HttpError::Kind::Other, std::move(text), {}});
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw Error(HttpError{HttpError::Kind::Other, "out of memory", {}});
    list = next;
  }
};

// Runs one transfer to its end on `multi`, as curl_easy_perform would on a multi handle of its
// own. False when the multi handle failed and must not be used again.
bool perform(CURLM* multi, CURL* easy, CURLcode& result) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
  bool sound = true;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK ||
        (running > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)) {
      sound = false;
      break;
    }
  }
  result = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  if (curl_multi_remove_handle(multi, easy) != CURLM_OK) sound = false;
  return sound;
}

}  // namespace

// libcurl keeps state of a handle's last transfer that a later reply can trip over (7.88 appends a
// folded first header line to the freed last header of the previous transfer), so every transfer
// gets a fresh easy handle. Connections live on in the multi handles that run the transfers: an
// idle multi handle is pooled with the connections its transfers left open, and each is used by
// one thread at a time. libcurl does not support a connection cache in a share object used by
// concurrent threads, so the share object holds only DNS answers and TLS sessions.
struct Client::Pool {
  std::mutex mutex;
  std::vector<CURLM*> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (share == nullptr) throw message_error("http client");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[size_t(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[size_t(data)].unlock();
  }

  CURLM* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m == nullptr) throw transfer_error("could not start an HTTP transfer");
    return m;
  }
  void give_back(CURLM* m) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!valid_header_value(options_.user_agent)) throw message_error("http client");
  global_init();
  pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

Response Client::send(const Request& request) const {
  std::string shown_url = url_for_error(request.url);
  if (auto why = refusal(request.url, options_.allow_loopback_http)) throw transfer_error(*why);

  HeaderList headers;
  for (const Header& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      throw transfer_error(fmt::format("invalid header {} for {}", h.name, shown_url));
    }
    headers.add(fmt::format("{}: {}", h.name, h.value));
  }
  headers.add("Expect:");  // no 100-continue round trip for bodies

  // What the callbacks see outlives the handle.
  Transfer t;
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw transfer_error("could not start an HTTP transfer");
  CURL* h = easy.get();
  t.handle = h;
  t.request = &request;
  t.allow_loopback_http = options_.allow_loopback_http;
  const char* protocols = options_.allow_loopback_http ? "http,https" : "https";

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(request.timeout.count(), 1)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // "" asks for every encoding this libcurl decodes.
  if (request.compressed_reply) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "HEAD") {
      // POSTFIELDS is not copied: it must point into the request, which outlives the transfer.
      static const char kEmpty[] = "";
      const char* data = request.body ? request.body->data() : kEmpty;
      size_t size = request.body ? request.body->size() : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
  }

  CURLcode rc = CURLE_OK;
  CURLM* multi = pool_->take();
  if (perform(multi, h, rc)) {
    pool_->give_back(multi);
  } else {
    curl_multi_cleanup(multi);
    throw transfer_error(fmt::format("could not run the HTTP transfer for {}", shown_url));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  if (t.refused) throw transfer_error(*t.refused);
  Response out;
  out.status = int(status);
  if (t.oversize != Transfer::Oversize::No) {
    out.body_error = HttpError{
        HttpError::Kind::Other,
        t.oversize == Transfer::Oversize::Kept
            ? fmt::format("error reading the reply of {}: the reply is larger than {} MiB",
                          shown_url, kMaxKeptBody >> 20)
            : fmt::format(
                  "error reading the reply of {}: the reply decodes to far more than was sent",
                  shown_url),
        {}};
    return out;
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.body_skipped)) {
    if (!t.body_skipped) out.body = std::move(t.body);
    return out;
  }
  if (t.headers.final_headers() && status > 0 && rc != CURLE_TOO_MANY_REDIRECTS) {
    out.body_error =
        make_error(h, rc, detail, fmt::format("error reading the reply of {}", shown_url));
    return out;
  }
  throw Error(make_error(h, rc, detail, fmt::format("error sending request for {}", shown_url)));
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loopback, sizeof v6) == 0;
  }
  return false;
}

std::string url_for_error(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string_view reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

std::string status_text(int status) {
  return fmt::format("{:03} {}", status, reason_phrase(status));
}

}  // namespace kvr::http
