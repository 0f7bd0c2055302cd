/*
 * Carries one browser sign-in from start to stored token, blocking the calling thread throughout.
 * run_sign_in puts a cancel handle in the slot, opens the loopback listener, builds the sign-in
 * address around its port, opens the browser and waits for the callback. finish_callback then
 * compares the state, exchanges the code for a token and answers the browser. Errors of these
 * steps become the sentence in SignInResult. The slot is shared with whoever cancels, so its mutex
 * guards the handle and it is emptied before the token is stored.
 */
#include "core/api/signin.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/url.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;

// Expects lower-case hex digits, two per byte: "4f" gives 4 * 16 + 15 = 79. A last digit without a
// partner is dropped.
std::string hex_to_bytes(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

// An absolute address: a scheme, "://", a host with an optional numeric port, no blanks or
// control characters.
void check_address(std::string_view url) {
  auto bad = [&] { return message_error(fmt::format("invalid address \"{}\"", url)); };
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) throw bad();
  }
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    throw bad();
  }
  for (unsigned char c : url.substr(0, colon)) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') throw bad();
  }
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user information, up to the last "@", so that its colon is not taken for the start of a
  // port: "user:pw@host:80" becomes "host:80".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A colon counts as the port separator only when no "]" follows it. "[::1]" therefore stays
  // whole, while "[::1]:8080" splits into "[::1]" and "8080".
  if (size_t port_at = authority.rfind(':');
      port_at != std::string_view::npos && authority.find(']', port_at) == std::string_view::npos) {
    host = authority.substr(0, port_at);
    const std::string_view port = authority.substr(port_at + 1);
    // At most five digits keeps std::stoul within range; 99999 gets past here and fails the 65535
    // check below. An empty port, as in "host:", is accepted.
    if (port.size() > 5) throw bad();
    for (char c : port) {
      if (c < '0' || c > '9') throw bad();
    }
    if (!port.empty() && std::stoul(std::string(port)) > 65535) throw bad();
  }
  if (host.empty()) throw bad();
}

// Empties the slot whichever way the wait ends.
struct SlotRelease {
  SignInSlot& slot;
  std::shared_ptr<SignInCancel> handle;
  ~SlotRelease() { slot.clear(handle); }
};

// Holds either the token or the error once a callback has been handled; run_sign_in tests the
// error first and reads the token only without one.
struct Outcome {
  std::optional<std::string> token;
  std::optional<Error> error;
};

// Steps after the browser came back; each ends with a page on the callback connection.
Outcome finish_callback(Callback& cb, const PkcePair& pkce, const std::string& redirect_uri,
                        const ApiClient& client, const Product& p) {
  // Checked before the code is used: a callback with another state does not belong to this
  // sign-in, so its code is never exchanged.
  if (cb.state != pkce.state) {
    cb.connection.reply(sign_in_reply(sign_in_page(kFailedHeading, kStartAgainText, p)));
    return {std::nullopt, Error(SignInError::StateMismatch)};
  }
  json::Value reply;
  try {
    reply = exchange_token(client, cb.code, pkce.verifier, redirect_uri);
  } catch (const Error& e) {
    cb.connection.reply(sign_in_reply(sign_in_page(kFailedHeading, e.text(), p)));
    return {std::nullopt, e};
  }
  // A reply without a token would sign the player in with nothing; it is a failure.
  const auto token = reply.is_object() ? reply.find("token") : reply.end();
  // The order matters: the token's text is read only after the reply proved to be an object whose
  // token is a string.
  if (!reply.is_object() || token == reply.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty()) {
    cb.connection.reply(sign_in_reply(sign_in_page(kFailedHeading, kStartAgainText, p)));
    return {std::nullopt, message_error("the sign-in reply held no token")};
  }
  cb.connection.reply(sign_in_reply(sign_in_page(
      kSignedInHeading,
      fmt::format("You can close this tab and go back to the {}.", p.launcher_name), p)));
  return {token->get<std::string>(), std::nullopt};
}

SignInResult failed(const Error& e) { return {std::nullopt, user_message(e)}; }

}  // namespace

PkcePair new_pkce_pair() {
  PkcePair pair;
  pair.verifier = base64url_encode(random_bytes(48));
  // The hash covers the verifier's base64url text, since that text is what the exchange sends. The
  // hex digest goes back to its 32 raw bytes first, which encode to 43 characters; encoding the 64
  // hex digits themselves would give a different challenge.
  pair.challenge = base64url_encode(hex_to_bytes(sha256_hex(pair.verifier)));
  pair.state = base64url_encode(random_bytes(16));
  return pair;
}

void SignInSlot::put(std::shared_ptr<SignInCancel> handle) {
  std::lock_guard lock(mutex_);
  handle_ = std::move(handle);
}

void SignInSlot::clear(const std::shared_ptr<SignInCancel>& handle) {
  std::lock_guard lock(mutex_);
  if (handle_ == handle) handle_.reset();
}

void SignInSlot::cancel() {
  // The handle is moved out under the lock and fired after it is released. This copy keeps it
  // alive even if the sign-in drops its own meanwhile.
  std::shared_ptr<SignInCancel> handle;
  {
    std::lock_guard lock(mutex_);
    handle = std::move(handle_);
    handle_.reset();
  }
  if (handle) handle->fire();
}

bool SignInSlot::empty() {
  std::lock_guard lock(mutex_);
  return handle_ == nullptr;
}

std::string sign_in_address(std::string_view site, const PkcePair& pkce,
                            std::string_view redirect_uri) {
  std::string url = fmt::format("{}/launcher/signin", site);
  check_address(url);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode({{"challenge", pkce.challenge},
                      {"redirect_uri", std::string(redirect_uri)},
                      {"state", pkce.state}});
  return url;
}

SignInResult run_sign_in(const SignInHost& host, const Product& p, const SignInLimits& limits) {
  std::shared_ptr<SignInCancel> cancel = host.cancel;
  // A handle supplied by the host is already in the slot, so only one made here is put there.
  if (!cancel) {
    try {
      cancel = std::make_shared<SignInCancel>();
    } catch (const Error& e) {
      return failed(e);
    }
    host.slot.put(cancel);
  }
  Outcome outcome;
  {
    // The slot is emptied on every way out of the wait, early failures included.
    SlotRelease release{host.slot, cancel};
    std::optional<LoopbackListener> listener;
    PkcePair pkce;
    std::string redirect_uri;
    std::string address;
    try {
      const Environment env = host.environment();
      // The listener must exist before the address is built, because the system picks the port and
      // redirect_uri has to name it.
      with_context("open a local port for sign-in", [&] { listener.emplace(); });
      redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
      pkce = new_pkce_pair();
      address = sign_in_address(p.environment(env).site, pkce, redirect_uri);
    } catch (const Error& e) {
      return failed(e);
    }
    if (cancel->fired()) return failed(Error(SignInError::Cancelled));

    try {
      host.desktop.open_url(address);
    } catch (const Error& e) {
      append_log(fmt::format("sign-in: couldn't open the browser: {}", e.text()), p);
      return {std::nullopt, std::string(kBrowserFailedText)};
    }

    try {
      // The client is taken before the wait, so a failure to get it ends the sign-in without
      // waiting for the browser.
      const ApiClient client = host.service_client();
      Callback cb = wait_for_callback(
          *listener, CallbackWait{cancel.get(), Clock::now() + limits.wait, limits.read, &p});
      // From here on a cancel has no effect: the exchange runs to its end.
      outcome = finish_callback(cb, pkce, redirect_uri, client, p);
    } catch (const Error& e) {
      outcome.error = e;
    }
    // No later connection reaches the port.
    listener.reset();
  }
  if (outcome.error) return failed(*outcome.error);

  try {
    // Without an error finish_callback has set a non-empty token, so the dereference holds. A
    // failure here goes to the caller only, as the browser already has its page.
    host.store_token(*outcome.token);
  } catch (const Error& e) {
    return failed(e);
  }
  host.desktop.bring_main_window_forward();
  return host.refresh();
}

}  // namespace kvr
