// The browser sign-in: a fresh PKCE pair, the studio's sign-in page opened in the browser, the
// wait for its loopback callback, the token exchange, storing the token and a fresh view.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/client.hpp"
#include "core/api/signin_callback.hpp"
#include "core/base/desktop.hpp"
#include "core/base/environment.hpp"
#include "core/base/json.hpp"
#include "core/product/product.hpp"

namespace kvr {

// RFC 7636 with method S256; every value base64url without padding.
struct PkcePair {
  std::string verifier;   // 48 random bytes
  std::string challenge;  // SHA-256 of the verifier's text
  std::string state;      // 16 further random bytes
};

PkcePair new_pkce_pair();

// The pending sign-in slot: the cancel handle of the sign-in that waits for the browser.
class SignInSlot {
 public:
  // Drops any handle that was there, so a cancel reaches the newest sign-in.
  void put(std::shared_ptr<SignInCancel> handle);
  // Empties the slot when it still holds `handle`; a newer sign-in's handle stays.
  void clear(const std::shared_ptr<SignInCancel>& handle);
  // The cancel command: takes the handle out and fires it; nothing when no sign-in waits.
  void cancel();
  bool empty();

 private:
  std::mutex mutex_;
  std::shared_ptr<SignInCancel> handle_;
};

// The sign-in page address: `site` + "/launcher/signin" with challenge, redirect_uri and state
// form-encoded in that order. Throws when the address does not parse.
std::string sign_in_address(std::string_view site, const PkcePair& pkce,
                            std::string_view redirect_uri);

// What the sign-in answers: the refreshed view (JSON text, its keys in the page's order), or else
// the sentence for the page.
struct SignInResult {
  std::optional<std::string> view;
  std::string error;
};

// What the sign-in needs of the launcher around it. The callbacks that reach the central state
// take its lock themselves, briefly; none is called while the sign-in waits for the browser.
struct SignInHost {
  Desktop& desktop;
  SignInSlot& slot;
  std::function<Environment()> environment;
  // A copy of the central state's service client, with its current token; the token exchange
  // runs on it without the lock.
  std::function<ApiClient()> service_client;
  // set_token on the central state's client; throws the save error.
  std::function<void(const std::string& token)> store_token;
  std::function<SignInResult()> refresh;
  // The cancel handle when the caller made it and put it into `slot` already, at the moment the
  // sign-in was asked for, so a cancel that comes before the sign-in gets going is not lost.
  // Without one the sign-in makes its own.
  std::shared_ptr<SignInCancel> cancel = nullptr;
};

struct SignInLimits {
  std::chrono::milliseconds wait = std::chrono::seconds(600);  // for the browser to come back
  std::chrono::milliseconds read = kCallbackReadLimit;         // per loopback connection
};

inline constexpr std::string_view kBrowserFailedText =
    "Couldn't open your web browser. Set a default browser and try again.";

// The whole sign-in command. Blocks its thread until the browser came back (or the wait was
// cancelled or timed out), the token is stored and the state refreshed. Its cancel handle is in
// the slot from the start until the wait ends; a cancel fired before the browser is opened ends
// the sign-in as cancelled without opening it.
SignInResult run_sign_in(const SignInHost& host, const Product& p = product(),
                         const SignInLimits& limits = {});

}  // namespace kvr
