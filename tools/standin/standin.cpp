#include "tools/standin/standin.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "tools/standin/connection.hpp"
#include "tools/standin/pages.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr::standin {

namespace {

using httplib::Request;
using httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;
using Json = nlohmann::json;

// Requests one connection may carry, and how long it may wait idle for the next one.
constexpr size_t kKeepAliveRequests = 1000;
constexpr time_t kKeepAliveSeconds = 30;

// Connections each port's queue keeps for a burst that has not been taken up yet.
constexpr int kListenQueue = 1024;

// The reply says "Connection: close" (httplib answers a request that asks to close with close)
// and the connection closes after it.
void close_after_reply(Request& req) {
  req.headers.erase("Connection");
  req.headers.emplace("Connection", "close");
  GuardedServer::close_after_reply();
}

void error_reply(Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  res.set_content(error_body(code, message), "application/json");
}

void json_reply(Response& res, const Json& value) {
  res.status = 200;
  res.set_content(value.dump(), "application/json");
}

// The most a request body may carry; what the protocol sends (a token exchange, the sign-in
// form, a list of fault switches) is far smaller.
constexpr size_t kMaxBody = 8 * 1024;

// Refuses, before any body is read, what the protocol never sends: two Content-Length headers
// or one that is no number (which frames the body?), a transfer coding, a body without a length
// (httplib would read it until the client closes) and a body over kMaxBody. The rest of such a
// request is left unread, so the connection closes after the reply, which says so. The protocol has
// no partial replies either: a Range header is dropped, so the whole body goes out with 200
// (httplib would cut the body yet keep the handler's status). A client that takes gzip as well as
// br gets gzip: httplib's brotli runs at its slowest setting (0.1 s for a 90 KB manifest), which
// costs more than it saves on any line the stand-in plays.
httplib::Server::HandlerResponse screen_request(const Request& req, Response& res) {
  Request& own = const_cast<Request&>(req);  // httplib's own request object, which is not const
  own.ranges.clear();
  const std::string accepted = req.get_header_value("Accept-Encoding");
  if (accepted.find("gzip") != std::string::npos && accepted.find("br") != std::string::npos) {
    own.headers.erase("Accept-Encoding");
    own.headers.emplace("Accept-Encoding", "gzip");
  }
  const size_t lengths = req.get_header_value_count("Content-Length");
  const std::string length = req.get_header_value("Content-Length");
  const bool digits = !length.empty() && length.size() <= 18 &&
                      length.find_first_not_of("0123456789") == std::string::npos;
  const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (lengths > 1 || (lengths == 1 && (!digits || req.has_header("Transfer-Encoding")))) {
    error_reply(res, 400, "invalid_request", "A request body needs one Content-Length.");
  } else if (lengths == 0 && (body_method || req.has_header("Transfer-Encoding"))) {
    error_reply(res, 411, "length_required", "A request body needs a Content-Length.");
  } else if (lengths == 1 && std::stoull(length) > kMaxBody) {
    error_reply(res, 413, "too_large", "The request body is too large.");
  } else {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  close_after_reply(own);
  return httplib::Server::HandlerResponse::Handled;
}

// The refusals that httplib makes before any route (a bad request line, headers or a target
// over 8 KiB, an unknown method, a Range that does not parse, a method no route takes) carry
// the protocol's error body, as every other error does, and close the connection: what is left
// of the request is unread. A reply that has a body keeps it.
httplib::Server::HandlerResponse transport_error(const Request& req, Response& res) {
  if (!res.body.empty() || res.content_length_ > 0 || res.is_chunked_content_provider_) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  struct Refusal {
    int status;
    const char* code;
    const char* message;
  };
  static constexpr Refusal kRefusals[] = {
      {400, "invalid_request", "The request is not valid HTTP."},
      {404, "not_found", "There is nothing here."},
      {413, "too_large", "The request is too large."},
      {414, "too_long", "The request target is too long."},
      {416, "invalid_request", "The Range header is not valid."},
  };
  Refusal refusal{res.status, "error", "The request was refused."};
  for (const Refusal& r : kRefusals) {
    if (r.status == res.status) refusal = r;
  }
  error_reply(res, res.status, refusal.code, refusal.message);
  close_after_reply(const_cast<Request&>(req));
  return httplib::Server::HandlerResponse::Handled;
}

std::optional<std::string> bearer(const Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (h.size() <= kPrefix.size() || h.compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  return h.substr(kPrefix.size());
}

std::string param(const Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// The form of the launcher's loopback callback; any other target would leak the code.
bool loopback_redirect(const std::string& uri) {
  static const std::regex kForm(R"(http://127\.0\.0\.1:[0-9]{1,5}/callback)");
  return std::regex_match(uri, kForm);
}

bool base64url_text(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return out;
}

std::string read_secret(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return random_bytes(32);  // tokens then last as long as the process
  std::string text = read_file(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return base64url_decode(text);
}

uint64_t manifest_total_bytes(const std::string& envelope_text) {
  // Our own manifest: its signature was made by make-build; the sizes only feed totalBytes.
  Json env = Json::parse(envelope_text, nullptr, false);
  if (!env.is_object() || !env["payload"].is_string()) return 0;
  std::string payload = env["payload"].get<std::string>();
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  Json m = Json::parse(base64url_decode(payload), nullptr, false);
  uint64_t total = 0;
  if (m.is_object() && m["files"].is_array()) {
    for (const auto& f : m["files"]) {
      if (f.is_object() && f["size"].is_number_unsigned()) total += f["size"].get<uint64_t>();
    }
  }
  return total;
}

// The most of a file read for one write to the client.
constexpr size_t kFileBlock = 64 * 1024;

// The file `rest` below `folder`; 404 for anything that is not a regular file that really lies
// inside the folder once links are resolved. Documents (".json": manifests, feeds) are read
// whole, so that they can go compressed; everything else (parts, patches, launcher packages)
// streams from the open file a block at a time, however large it is and however slowly the
// client reads.
void serve_file_below(const fs::path& folder, const std::string& rest, Response& res) {
  if (!safe_relative_path(rest)) {
    return error_reply(res, 404, "not_found", "There is no such file.");
  }
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder / rest, ec);
  fs::path root = fs::weakly_canonical(folder, ec);
  auto rel = real.lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(real, ec)) {
    return error_reply(res, 404, "not_found", "There is no such file.");
  }
  res.status = 200;
  if (rest.ends_with(".json")) return res.set_content(read_file(real), "application/json");
  struct Open {
    Fd fd;
    std::vector<char> block;
  };
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    throw system_error(errno, fmt::format("open {}", real.string()));
  }
  auto file = std::make_shared<Open>(Open{std::move(fd), {}});
  if (st.st_size == 0) return res.set_content("", "application/octet-stream");
  file->block.resize(std::min(size_t(st.st_size), kFileBlock));
  // Called again and again for one reply, on its connection's thread, from where it left off.
  res.set_content_provider(size_t(st.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             const size_t want = std::min(length, file->block.size());
                             const ssize_t n =
                                 ::pread(file->fd.get(), file->block.data(), want, off_t(offset));
                             // A file that shrank or fails to read ends the reply short: the
                             // connection drops.
                             return n > 0 && sink.write(file->block.data(), size_t(n));
                           });
}

// The switches that act on the body, on one set whole and one streamed from a file alike:
// `tamper` flips the byte in its middle, `cut` sends that many bytes of it and then drops the
// connection. A whole body is tampered in place, so that it can still go compressed.
void cut_and_tamper(Response& res, const Fault& fault) {
  const bool streamed = bool(res.content_provider_) && !res.is_chunked_content_provider_;
  if (!streamed) {
    if (fault.tamper && !res.body.empty()) res.body[res.body.size() / 2] ^= 0x5a;
    if (fault.cut < 0 || size_t(fault.cut) >= res.body.size()) return;
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    res.content_length_ = body->size();
    res.content_provider_ = [body](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min(length, body->size() - offset));
    };
  }
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  const size_t flip = streamed && fault.tamper ? res.content_length_ / 2 : kNone;
  const size_t cut = fault.cut >= 0 ? size_t(fault.cut) : kNone;
  if (flip == kNone && cut >= res.content_length_) return;
  auto inner = std::make_shared<httplib::ContentProvider>(std::move(res.content_provider_));
  res.content_provider_ = [inner, flip, cut](size_t offset, size_t length,
                                             httplib::DataSink& sink) {
    if (offset >= cut) return false;  // drops the connection mid-body
    httplib::DataSink through;
    size_t at = offset;
    through.is_writable = sink.is_writable;
    through.done = sink.done;
    through.write = [&](const char* data, size_t n) {
      n = std::min(n, cut - at);
      bool ok = true;
      if (flip >= at && flip - at < n) {
        std::string copy(data, n);
        copy[flip - at] ^= 0x5a;
        ok = sink.write(copy.data(), n);
      } else {
        ok = sink.write(data, n);
      }
      at += n;
      return ok;
    };
    return (*inner)(offset, std::min(length, cut - offset), through);
  };
}

// Statuses whose reply carries no body by definition; a body would be read as the start of the
// next reply on the connection.
bool answers_without_body(int status) { return status == 204 || status == 205 || status == 304; }

struct Code {
  std::string account;
  std::string challenge;
  std::string redirect_uri;
  int64_t expires = 0;
};

}  // namespace

struct Standin::Impl {
  Standin& self;
  Options options;
  Content content;
  Ed25519SigningKey catalogue_key;
  TokenSigner tokens;
  GuardedServer server;
  GuardedServer content_host;

  std::mutex mutex;  // guards everything below
  std::map<std::string, Code> codes;
  std::set<std::string> signed_out;
  std::vector<Fault> faults;
  std::deque<Served> served;    // the newest options.served_kept
  std::string public_base_url;  // empty: base_url()

  Impl(Standin& s, Options o)
      : self(s),
        options(std::move(o)),
        content(load_content(options.content)),
        catalogue_key(with_context("read the catalogue key",
                                   [&] {
                                     return Ed25519SigningKey::read_pem(
                                         catalogue_key_path(options.content, options.environment));
                                   })),
        tokens(with_context("read the token secret",
                            [&] { return read_secret(token_secret_path(options.content)); }),
               options.environment),
        faults(options.faults) {}

  std::optional<Fault> take_fault(const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto& f : faults) {
      if (f.times == 0 || path.compare(0, f.path.size(), f.path) != 0) continue;
      if (f.times > 0) --f.times;
      return f;
    }
    return std::nullopt;
  }

  void route(const std::string& method, const std::string& pattern, Handler fn) {
    route_on(server, false, method, pattern, std::move(fn));
  }

  void route_on(httplib::Server& on, bool is_content_host, const std::string& method,
                const std::string& pattern, Handler fn) {
    auto wrapped = [this, fn, is_content_host](const Request& req, Response& res) {
      auto fault = take_fault(req.path);
      if (fault && fault->delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      }
      if (fault && fault->status > 0) {
        res.status = fault->status;
        if (!answers_without_body(fault->status)) {
          error_reply(res, fault->status, fault->status >= 500 ? "server" : "fault",
                      "A fault switch of the stand-in answered.");
        }
      } else {
        try {
          fn(req, res);
        } catch (const Error& e) {
          // What went wrong stays in the stand-in's own output, never in the reply.
          std::fprintf(stderr, "kvr-standin: %s %s: %s\n", req.method.c_str(), req.path.c_str(),
                       e.debug().c_str());
          server_fault(res);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kvr-standin: %s %s: %s\n", req.method.c_str(), req.path.c_str(),
                       e.what());
          server_fault(res);
        }
      }
      if (fault) cut_and_tamper(res, *fault);
      std::lock_guard lock(mutex);
      served.push_back(
          {req.method, req.path, res.status, req.has_header("Authorization"), is_content_host});
      while (served.size() > options.served_kept) served.pop_front();
    };
    if (method == "GET") on.Get(pattern, wrapped);
    if (method == "POST") on.Post(pattern, wrapped);
    if (method == "DELETE") on.Delete(pattern, wrapped);
  }

  std::string named_base_url() {
    std::lock_guard lock(mutex);
    return public_base_url.empty() ? self.base_url() : public_base_url;
  }

  static void server_fault(Response& res) {
    res.headers.clear();
    error_reply(res, 500, "server", "Something went wrong on the stand-in.");
  }

  // The account of a valid Bearer sign-in token; none without a header. A header that holds
  // no valid token answers 401 and yields nullptr through `refused`.
  const Account* signed_in(const Request& req, Response& res, bool& refused) {
    refused = false;
    auto token = bearer(req);
    if (!token) return nullptr;
    auto account_id = tokens.sign_in_account(*token, self.now());
    bool revoked;
    {
      std::lock_guard lock(mutex);
      revoked = signed_out.count(*token) > 0;
    }
    const Account* account = account_id && !revoked ? content.account(*account_id) : nullptr;
    if (!account) {
      refused = true;
      error_reply(res, 401, "unauthorized", "Your sign-in has ended. Please sign in again.");
    }
    return account;
  }

  const Account* require_sign_in(const Request& req, Response& res) {
    bool refused = false;
    const Account* account = signed_in(req, res, refused);
    if (!account && !refused) error_reply(res, 401, "unauthorized", "Please sign in first.");
    return account;
  }

  Json you(const Game& g, const Account* account) const {
    if (!account) {
      return {{"visible", true},
              {"install", false},
              {"tester", false},
              {"grade", "none"},
              {"channels", Json::array()}};
    }
    Json channels = Json::array();
    auto allowed = [&](const std::string& c) {
      return !account->channels ||
             std::count(account->channels->begin(), account->channels->end(), c) > 0;
    };
    if (g.grants) {
      for (const auto& c : *g.grants) {
        if (allowed(c)) channels.push_back(c);
      }
    } else {
      for (const auto& [c, build] : g.offers) {
        if (allowed(c)) channels.push_back(c);
      }
    }
    return {{"visible", true},
            {"install", !g.offers.empty()},
            {"tester", g.tester},
            {"grade", g.grade},
            {"channels", channels}};
  }

  Json channels_of(const Game& g, const Account* account) const {
    return account ? you(g, account)["channels"] : Json::array();
  }

  void catalogue(const Request& req, Response& res) {
    bool refused = false;
    const Account* account = signed_in(req, res, refused);
    if (refused) return;
    Json games = Json::array();
    for (const auto& g : content.games) {
      Json game = g.game;
      game["you"] = you(g, account);
      games.push_back(std::move(game));
    }
    Json payload = {{"v", 1},
                    {"env", environment_name(options.environment)},
                    {"at", self.now()},
                    {"account", account ? Json(account->email) : Json(nullptr)},
                    {"games", std::move(games)}};
    std::string text = base64url_encode(payload.dump());
    json_reply(res,
               {{"format", "kvr-catalogue"},
                {"kid", fmt::format("dev-catalogue-{}", environment_name(options.environment))},
                {"payload", text},
                {"sig", base64url_encode(catalogue_key.sign(text))}});
  }

  void token_exchange(const Request& req, Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    auto text = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string()
                 ? std::optional(body[k].get<std::string>())
                 : std::nullopt;
    };
    auto code = text("code"), verifier = text("verifier"), redirect = text("redirectUri");
    if (!code || !verifier || !redirect) {
      return error_reply(res, 400, "invalid_request",
                         "The sign-in request needs code, verifier and redirectUri.");
    }
    std::optional<Code> found;
    {
      std::lock_guard lock(mutex);
      auto it = codes.find(*code);
      if (it != codes.end()) {
        found = it->second;
        codes.erase(it);  // a code is good for one exchange, right or wrong
      }
    }
    if (!found || found->expires <= self.now() || found->redirect_uri != *redirect ||
        !pkce_matches(*verifier, found->challenge)) {
      return error_reply(res, 400, "invalid_grant",
                         "This sign-in did not check out. Please start it again.");
    }
    std::optional<int64_t> expires;
    if (options.sign_in_token_seconds > 0) expires = self.now() + options.sign_in_token_seconds;
    json_reply(res, {{"token", tokens.sign_in_token(found->account, expires)}});
  }

  void channel(const Request& req, Response& res) {
    const Account* account = require_sign_in(req, res);
    if (!account) return;
    const Game* g = content.game(req.matches[1]);
    if (!g) return error_reply(res, 404, "not_found", "There is no such game.");
    std::string channel_id = req.matches[2];
    auto offer = g->offers.find(channel_id);
    std::string platform = param(req, "platform");
    if (offer == g->offers.end() || (!platform.empty() && platform != "linux")) {
      return error_reply(res, 404, "no_build", "There is no build on this channel yet.");
    }
    if (!account->verified) {
      return error_reply(res, 403, "unverified", "Confirm your email address first.");
    }
    Json granted = channels_of(*g, account);
    if (std::find(granted.begin(), granted.end(), channel_id) == granted.end()) {
      return error_reply(res, 403, "no_channel", "This account may not use that channel.");
    }
    const Build* b = g->build(offer->second);
    std::string manifest =
        read_file(game_folder(options.content, g->id()) / manifest_path(b->name));
    int64_t expires = self.now() + options.download_token_seconds;
    json_reply(res, {{"channel", channel_id},
                     {"build", b->name},
                     {"manifest", fmt::format("{}/downloads/{}/{}/{}", named_base_url(), g->id(),
                                              b->name, manifest_path(b->name))},
                     {"manifestSha256", sha256_hex(manifest)},
                     {"totalBytes", manifest_total_bytes(manifest)},
                     {"notes", b->notes ? Json(*b->notes) : Json(nullptr)},
                     {"minLauncher", b->min_launcher ? Json(*b->min_launcher) : Json(nullptr)},
                     {"dlToken", tokens.download_token(g->id(), b->name, expires)},
                     {"dlTokenExpires", expires}});
  }

  void download(const Request& req, Response& res) {
    std::string game_id = req.matches[1], build_name = req.matches[2], rest = req.matches[3];
    const Game* g = content.game(game_id);
    const Build* b = g ? g->build(build_name) : nullptr;
    auto token = bearer(req);
    // Every refusal of a download is 403: the launcher renews its download token on it.
    if (!b || !token) return error_reply(res, 403, "forbidden", "A download token is needed.");
    switch (tokens.check_download(*token, game_id, build_name, self.now())) {
      case TokenSigner::Check::Ok:
        break;
      case TokenSigner::Check::Expired:
        return error_reply(res, 403, "download_expired", "The download token has expired.");
      case TokenSigner::Check::Invalid:
        return error_reply(res, 403, "forbidden", "This download token is not valid here.");
    }
    // The game's builds share one folder of parts; of the manifests, a token reaches only its
    // own build's.
    bool manifest = rest.starts_with("manifests/");
    if (manifest && rest != manifest_path(build_name)) {
      return error_reply(res, 404, "not_found", "There is no such file.");
    }
    if (b->parts_elsewhere && !manifest && safe_relative_path(rest)) {
      // As a content host with signed addresses: the address itself is the credential.
      std::string path = fmt::format("{}/{}/{}", game_id, build_name, rest);
      std::string grant = tokens.part_token(path, self.now() + options.download_token_seconds);
      return res.set_redirect(fmt::format("{}/parts/{}?t={}", self.content_base_url(), path,
                                          httplib::detail::encode_query_param(grant)));
    }
    serve_file_below(game_folder(options.content, game_id), rest, res);
  }

  // The content host: a part at a signed address, to a request that brings no credential.
  void part(const Request& req, Response& res) {
    std::string game_id = req.matches[1], build_name = req.matches[2], rest = req.matches[3];
    if (req.has_header("Authorization")) {
      return error_reply(res, 400, "invalid_request", "This host takes no Authorization header.");
    }
    std::string path = fmt::format("{}/{}/{}", game_id, build_name, rest);
    const Game* g = content.game(game_id);
    const Build* b = g ? g->build(build_name) : nullptr;
    if (!b || !b->parts_elsewhere || !tokens.part_token_valid(param(req, "t"), path, self.now())) {
      return error_reply(res, 403, "forbidden", "This address is not signed or has expired.");
    }
    serve_file_below(game_folder(options.content, game_id), rest, res);
  }

  // The launcher's update feeds and packages, as they lie in the content folder.
  void launcher_file(const Request& req, Response& res) {
    serve_file_below(launcher_folder(options.content), req.matches[1], res);
  }

  void status(const Request& req, Response& res) {
    const Account* account = require_sign_in(req, res);
    if (!account) return;
    const Game* g = content.game(req.matches[1]);
    if (!g) return error_reply(res, 404, "not_found", "There is no such game.");
    json_reply(
        res,
        {{"account",
          {{"id", account->id},
           {"email", account->email},
           {"displayName", account->display_name ? Json(*account->display_name) : Json(nullptr)},
           {"verified", account->verified}}},
         {"grade", g->grade},
         {"channels", channels_of(*g, account)}});
  }

  void sign_out(const Request& req, Response& res) {
    if (auto token = bearer(req)) {
      std::lock_guard lock(mutex);
      signed_out.insert(*token);
    }
    res.status = 204;
  }

  void posts(const Request& req, Response& res) {
    std::string kind = param(req, "kind"), game = param(req, "game");
    int64_t limit = 5;
    try {
      if (req.has_param("limit")) limit = std::stoll(param(req, "limit"));
    } catch (const std::exception&) {
      return error_reply(res, 400, "invalid_request", "limit must be a number.");
    }
    limit = std::clamp<int64_t>(limit, 0, 20);
    Json list = Json::array();
    for (const auto& p : content.posts) {
      if (int64_t(list.size()) >= limit) break;
      if (!kind.empty() && p.kind != kind) continue;
      // With a game: that game's posts; without: the studio's own.
      if (game.empty() ? p.game.has_value() : p.game != game) continue;
      list.push_back({{"id", p.id},
                      {"slug", p.slug},
                      {"title", p.title},
                      {"summary", p.summary ? Json(*p.summary) : Json(nullptr)},
                      {"publish_at", publish_at(p, self.now())}});
    }
    json_reply(res, {{"posts", list}});
  }

  void pvp_token(const Request& req, Response& res) {
    const Account* account = require_sign_in(req, res);
    if (!account) return;
    std::string game = req.matches[1];
    if (!content.game(game) || !content.leaderboards.count(game)) {
      return error_reply(res, 404, "not_found", "This game has no leaderboards.");
    }
    int64_t expires = self.now() + 3600;
    json_reply(res, {{"token", tokens.board_token(game, expires)}, {"expiresAt", expires}});
  }

  void leaderboard(const Request& req, Response& res) {
    std::string game = req.matches[1], mode = param(req, "mode");
    auto boards = content.leaderboards.find(game);
    if (!content.game(game) || boards == content.leaderboards.end()) {
      return error_reply(res, 404, "not_found", "This game has no leaderboards.");
    }
    const Board& board = boards->second;
    auto entries = board.modes.find(mode);
    if (entries == board.modes.end()) {
      return error_reply(res, 404, "not_found", "There is no such leaderboard.");
    }
    // A board that needs a board token is not found for anyone else, signed in or not.
    auto token = bearer(req);
    if (board.needs_token && !(token && tokens.board_token_valid(*token, game, self.now()))) {
      return error_reply(res, 404, "not_found", "There is no such leaderboard.");
    }
    Json reply = {{"game", game},
                  {"mode", mode},
                  {"season", season_at(board.season, self.now())},
                  {"entries", entries->second}};
    if (!board.looks.is_null()) reply["looks"] = board.looks;
    json_reply(res, reply);
  }

  // The site's sign-in page: a development account is picked, and the browser goes back to
  // the launcher's loopback callback with a one-time code bound to the PKCE challenge.
  std::optional<std::string> sign_in_request_error(const Request& req) {
    std::string challenge = param(req, "challenge"), redirect = param(req, "redirect_uri"),
                state = param(req, "state");
    if (challenge.size() != 43 || !base64url_text(challenge))
      return "The sign-in challenge is missing or malformed.";
    if (!loopback_redirect(redirect))
      return "The sign-in must return to the launcher on 127.0.0.1.";
    if (state.empty() || state.size() > 512) return "The sign-in state is missing.";
    return std::nullopt;
  }

  void sign_in_page_get(const Request& req, Response& res) {
    if (auto err = sign_in_request_error(req)) {
      res.status = 400;
      return res.set_content(message_page("This sign-in link is not valid", *err),
                             "text/html; charset=utf-8");
    }
    res.set_header("Cache-Control", "no-store");
    if (options.sign_in_as) return redirect_with_code(req, res, *options.sign_in_as);
    res.set_content(account_page(content.accounts, param(req, "challenge"),
                                 param(req, "redirect_uri"), param(req, "state")),
                    "text/html; charset=utf-8");
  }

  void sign_in_page_post(const Request& req, Response& res) {
    if (auto err = sign_in_request_error(req)) {
      res.status = 400;
      return res.set_content(message_page("This sign-in link is not valid", *err),
                             "text/html; charset=utf-8");
    }
    std::string redirect = param(req, "redirect_uri"), state = param(req, "state");
    res.set_header("Cache-Control", "no-store");
    if (req.has_param("cancel")) {
      return res.set_redirect(redirect + "?" +
                              form_encode({{"error", "access_denied"}, {"state", state}}));
    }
    redirect_with_code(req, res, param(req, "account"));
  }

  // Back to the launcher's callback with a one-time code for the account, bound to the
  // request's PKCE challenge and redirect address.
  void redirect_with_code(const Request& req, Response& res, const std::string& account_id) {
    const Account* account = content.account(account_id);
    if (!account) {
      res.status = 400;
      return res.set_content(
          message_page("No such account", "Pick one of the development accounts."),
          "text/html; charset=utf-8");
    }
    std::string redirect = param(req, "redirect_uri");
    std::string code = base64url_encode(random_bytes(24));
    {
      std::lock_guard lock(mutex);
      int64_t now = self.now();
      std::erase_if(codes, [now](const auto& entry) { return entry.second.expires <= now; });
      codes[code] = {account->id, param(req, "challenge"), redirect, now + options.code_seconds};
    }
    res.set_redirect(redirect + "?" +
                     form_encode({{"code", code}, {"state", param(req, "state")}}));
  }

  void routes() {
    using namespace std::placeholders;
    auto bind = [this](void (Impl::*fn)(const Request&, Response&)) {
      return [this, fn](const Request& req, Response& res) { (this->*fn)(req, res); };
    };
    route("GET", "/v1/launcher/catalogue", bind(&Impl::catalogue));
    route("POST", "/v1/launcher/token", bind(&Impl::token_exchange));
    route("GET", R"(/v1/launcher/games/([^/]+)/channels/([^/]+))", bind(&Impl::channel));
    route("GET", R"(/v1/launcher/games/([^/]+)/status)", bind(&Impl::status));
    route("POST", "/v1/auth/signout", bind(&Impl::sign_out));
    route("GET", "/v1/content/posts", bind(&Impl::posts));
    route("POST", R"(/v1/pvp/([^/]+)/token)", bind(&Impl::pvp_token));
    route("GET", R"(/v1/pvp/([^/]+)/leaderboard)", bind(&Impl::leaderboard));
    route("GET", R"(/downloads/([^/]+)/([^/]+)/(.+))", bind(&Impl::download));
    route("GET", R"(/kvr-launcher/(.+))", bind(&Impl::launcher_file));
    route("GET", "/launcher/signin", bind(&Impl::sign_in_page_get));
    route("POST", "/launcher/signin", bind(&Impl::sign_in_page_post));
    // Runtime fault switches, for demos driven from outside the process.
    route("POST", "/_standin/faults", [this](const Request& req, Response& res) {
      try {
        auto more = json::read<std::vector<Fault>>(req.body);
        for (const Fault& f : more) check_fault(f);
        std::lock_guard lock(mutex);
        faults.insert(faults.end(), more.begin(), more.end());
        res.status = 204;
      } catch (const Error& e) {
        error_reply(res, 400, "invalid_request", e.text());
      }
    });
    route("DELETE", "/_standin/faults", [this](const Request&, Response& res) {
      std::lock_guard lock(mutex);
      faults.clear();
      res.status = 204;
    });
    auto not_found = [](const Request&, Response& res) {
      error_reply(res, 404, "not_found", "There is nothing here.");
    };
    route("GET", ".*", not_found);
    route("POST", ".*", not_found);
    route("DELETE", ".*", not_found);

    route_on(content_host, true, "GET", R"(/parts/([^/]+)/([^/]+)/(.+))", bind(&Impl::part));
    route_on(content_host, true, "GET", ".*", not_found);
  }
};

Standin::Standin(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  for (const Fault& f : impl_->options.faults) check_fault(f);
  if (impl_->options.sign_in_as && !impl_->content.account(*impl_->options.sign_in_as)) {
    throw message_error(
        fmt::format("there is no account {} to sign in as", *impl_->options.sign_in_as));
  }
  if (impl_->options.frozen_clock) frozen_at_ = int64_t(std::time(nullptr));
  // Idle keep-alive connections of the launcher's pool (eight part downloads and the API) each
  // hold a worker, and so does a client that sends its request slowly, until its time is up;
  // with too few, a new request would wait for one of them to end.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  impl_->content_host.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A content server keeps a connection for many requests: the library's default of five
  // requests and five seconds would make the launcher pay a new handshake and slow start every
  // few parts, which a benchmark through a slow line would charge to the launcher.
  for (httplib::Server* s : {&impl_->server, &impl_->content_host}) {
    s->set_keep_alive_max_count(kKeepAliveRequests);
    s->set_keep_alive_timeout(kKeepAliveSeconds);
    // A reply's last short segment goes out at once, as a content server sends it; with
    // Nagle's rule it waited for the client's delayed acknowledgement, a stall on every part.
    s->set_tcp_nodelay(true);
    // Bad requests are refused before any route, each with the protocol's error body.
    s->set_pre_routing_handler(screen_request);
    s->set_error_handler(httplib::Server::HandlerWithResponse(transport_error));
    s->set_payload_max_length(kMaxBody);
  }
  impl_->routes();
}

Standin::~Standin() { stop(); }

namespace {

// Binds 127.0.0.1 (any port for 0) and runs the accept loop on `thread`. A port that another
// server holds fails here: the library's default socket options share it (SO_REUSEPORT), and a
// second stand-in would then say it serves while the first one answers.
int listen_on(GuardedServer& server, int wanted, std::thread& thread) {
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                         : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (port <= 0) {
    int code = errno != 0 ? errno : EADDRINUSE;
    throw system_error(code,
                       fmt::format("listen on 127.0.0.1:{}: {}", wanted, std::strerror(code)));
  }
  server.deepen_listen_queue(kListenQueue);
  thread = std::thread([&server] { server.listen_after_bind(); });
  // The socket already listens; wait for the accept loop so that stop() can end it.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace

void Standin::start() {
  content_port_ = listen_on(impl_->content_host, impl_->options.content_port, content_thread_);
  try {
    port_ = listen_on(impl_->server, impl_->options.port, thread_);
  } catch (...) {
    stop();
    throw;
  }
}

void Standin::stop() {
  if (thread_.joinable()) {
    impl_->server.stop();
    thread_.join();
  }
  if (content_thread_.joinable()) {
    impl_->content_host.stop();
    content_thread_.join();
  }
}

void check_fault(const Fault& fault) {
  auto refuse = [&](std::string_view what) {
    throw message_error(fmt::format("the fault switch for \"{}\": {}", fault.path, what));
  };
  if (fault.status != 0 && (fault.status < 200 || fault.status > 599)) {
    refuse(fmt::format("status must be from 200 to 599 (or 0 for none), not {}", fault.status));
  }
  if (fault.delay_ms < 0)
    refuse(fmt::format("delay_ms must not be negative, not {}", fault.delay_ms));
  if (fault.cut < -1) refuse(fmt::format("cut must be -1 (none) or more, not {}", fault.cut));
  if (fault.times < -1)
    refuse(fmt::format("times must be -1 (every one) or more, not {}", fault.times));
}

std::string Standin::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Standin::set_public_base_url(std::string url) {
  std::lock_guard lock(impl_->mutex);
  impl_->public_base_url = std::move(url);
}

std::string Standin::content_base_url() const {
  return fmt::format("http://127.0.0.1:{}", content_port_);
}

int64_t Standin::now() const {
  return frozen_at_.value_or(int64_t(std::time(nullptr))) + clock_offset_.load();
}

void Standin::set_faults(std::vector<Fault> faults) {
  for (const Fault& f : faults) check_fault(f);
  std::lock_guard lock(impl_->mutex);
  impl_->faults = std::move(faults);
}

std::vector<Served> Standin::served() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->served.begin(), impl_->served.end()};
}

void Standin::clear_served() {
  std::lock_guard lock(impl_->mutex);
  impl_->served.clear();
}

}  // namespace kvr::standin
