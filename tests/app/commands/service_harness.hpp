// Commands that read the service's data, over the stand-in on loopback (the small content folder
// of its own tests: one game "demo", the accounts "dev" and "other", posts and a board) or over a
// service whose replies the test scripts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/token_store.hpp"
#include "core/base/files.hpp"
#include "tests/app/commands/standin_harness.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/support/standin_game.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr::test {

// A service of the test's own on loopback: every request of a path (without its query) gets the
// reply last set for it, 404 when none was; requests are recorded with their query.
class ScriptedService {
 public:
  struct Canned {
    int status = 200;
    std::string body;  // sent as application/json, whatever it holds
  };

  ScriptedService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = replies_.find(req.method + " " + req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return res.set_content(R"({"error":{"code":"not_found","message":"No."}})",
                               "application/json");
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/json");
    };
    server_.server.Get(".*", handler);
    server_.server.Post(".*", handler);
    server_.start();
  }

  // `request` is "{method} {path}", e.g. "GET /v1/content/posts".
  void answer(const std::string& request, Canned reply) {
    std::lock_guard lock(mutex_);
    replies_[request] = std::move(reply);
  }
  void forget_answers() {
    std::lock_guard lock(mutex_);
    replies_.clear();
  }
  std::string base() const { return server_.base(); }
  std::vector<SeenRequest> seen() const { return server_.seen(); }

 private:
  TestServer server_;
  std::mutex mutex_;
  std::map<std::string, Canned> replies_;
};

// The stand-in's harness with what the account, news and board commands need: sign-in tokens
// minted for its accounts, a catalogue holding "demo", and a scripted service beside it.
class ServiceHarness : public StandinHarness {
 protected:
  // The state goes first: its client's open connections would hold up the scripted stop.
  ~ServiceHarness() override { drop_state(); }

  void drop_state() {
    EXPECT_TRUE(wait_for_tasks());
    host_.reset();
    state_.reset();
  }

  // Serves the content folder again with the test's changes.
  void serve_changed() {
    content_.save();
    serve();
  }

  // A service of the test's own, made on first use.
  ScriptedService& scripted() {
    if (!scripted_) scripted_ = std::make_unique<ScriptedService>();
    return *scripted_;
  }

  // A sign-in token of the stand-in's; `expires` in its clock's seconds.
  std::string token_for(const std::string& account,
                        std::optional<int64_t> expires = std::nullopt) const {
    std::string secret = read_file(standin::token_secret_path(content_.path()));
    while (!secret.empty() && secret.back() == '\n') secret.pop_back();
    return standin::TokenSigner(base64url_decode(secret)).sign_in_token(account, expires);
  }

  // The catalogue's record of "demo", as the service would send it to `dev`; `change` edits it.
  Game demo(const std::function<void(standin::testing::Json&)>& change = {}) const {
    return installable_demo_game(content_, change);
  }

  // Starts the state with the token (none: signed out) and a catalogue of `games` ("demo" when
  // none are given), against the stand-in, or the scripted service when `scripted_service` is set.
  void start_with(std::optional<std::string> token, bool scripted_service = false,
                  std::vector<Game> games = {}) {
    if (scripted_service) p_.environments.production.api = scripted().base();
    App app{new_api_client(Environment::Production, token, p_, test_options()), Settings{},
            Catalogue{}};
    if (games.empty()) games.push_back(demo());
    app.catalogue->games = std::move(games);
    start(std::move(app));
  }

  std::unique_ptr<ScriptedService> scripted_;
};

}  // namespace kvr::test
