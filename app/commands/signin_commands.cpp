// Who is signed in: the browser sign-in, its cancel, and the sign-out.
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "app/commands/command_layer.hpp"
#include "app/commands/view.hpp"
#include "core/api/catalogue_fetch.hpp"
#include "core/api/client.hpp"
#include "core/api/signin.hpp"
#include "core/api/token_store.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

// The central state's side of the sign-in; each step takes the lock only for itself, never
// across the wait for the browser.
SignInHost sign_in_host(CommandHost& host, std::shared_ptr<SignInCancel> cancel) {
  AppState& state = host.state;
  const Product& p = host.product;
  return SignInHost{
      host.desktop,
      state.sign_in_cancel,
      [&state] {
        std::lock_guard lock(state.app_lock);
        return state.app.settings.environment;
      },
      [&state] {
        std::lock_guard lock(state.app_lock);
        return state.app.api;
      },
      [&state, &p](const std::string& token) {
        std::lock_guard lock(state.app_lock);
        set_token(state.app.api, token, p);
      },
      [&state, &p] {
        return SignInResult{refresh_state(state, p), ""};
      },
      std::move(cancel),
  };
}

}  // namespace

void add_signin_commands(CommandTable& table) {
  // The cancel handle goes into the slot while the call is handed over, before the task runs,
  // so a cancel_sign_in sent after this call always reaches this sign-in (or a newer one).
  table.add("sign_in", Runs::Task, [](const Args&, CommandHost& host) -> CommandBody {
    auto cancel = std::make_shared<SignInCancel>();
    host.state.sign_in_cancel.put(cancel);
    return [cancel](CommandHost& host) -> std::string {
      SignInResult result = run_sign_in(sign_in_host(host, cancel), host.product);
      if (!result.view) throw CommandError::own(result.error);
      return *result.view;
    };
  });

  table.add("cancel_sign_in", Runs::Task, [](CommandHost& host) {
    host.state.sign_in_cancel.cancel();
    return reply_null();
  });

  // Signs out locally whatever the service answers; the list is fetched again signed out.
  table.add("sign_out", Runs::Task, [](CommandHost& host) {
    {
      std::lock_guard lock(host.state.app_lock);
      App& app = host.state.app;
      try {
        sign_out(app.api);
      } catch (const Error& e) {
        append_log(fmt::format("sign_out: the service call failed: {}", e.text()), host.product);
      }
      set_token(app.api, std::nullopt, host.product);
      try {
        refresh_catalogue(app, host.product);
      } catch (const Error& e) {
        append_log(fmt::format("sign_out: refresh: {}", e.text()), host.product);
      }
    }
    return build_view(host.state, host.product);
  });
}

}  // namespace kvr
