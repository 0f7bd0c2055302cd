// Commands against the local stand-in of the service on loopback: the product points at it, the
// catalogue key is the stand-in's, and a fake browser follows its sign-in page (which signs the
// account "dev" in at once) back to the launcher's loopback callback.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/app/commands/command_harness.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/standin.hpp"

namespace kvr::test {

class StandinHarness : public CommandHarness {
 protected:
  StandinHarness() { serve(); }
  ~StandinHarness() override {
    EXPECT_TRUE(wait_for_tasks());
    join_browsers();
    // The launcher's client lets its kept-alive connections go first, so the stop is quick.
    host_.reset();
    state_.reset();
    server_->stop();
  }

  void serve() {
    standin::Options o;
    o.content = content_.path();
    o.sign_in_as = "dev";
    server_ = std::make_unique<standin::Standin>(std::move(o));
    server_->start();
    for (EnvironmentInfo* env : {&p_.environments.production, &p_.environments.staging}) {
      env->api = server_->base_url();
      env->site = server_->base_url();
    }
    p_.environments.production.catalogue_public_key = content_.catalogue_key();
    p_.environments.staging.catalogue_public_key = content_.staging_key();
  }
  // The service becomes unreachable to the loaded state: its client turns to a loopback port
  // that nothing listens on.
  void unplug() {
    std::lock_guard lock(state().app_lock);
    plugged_api_ = state().app.api.api;
    state().app.api.api = "http://127.0.0.1:9";
  }
  void plug_back() {
    std::lock_guard lock(state().app_lock);
    state().app.api.api = plugged_api_;
  }

  // The state as start-up loads it from the test's folders, its client allowed plain loopback.
  void load() { start(load_app(std::nullopt, p_, test_options())); }

  // The browser: opens the sign-in page and follows its redirect to the callback, on a thread of
  // its own as a real browser would.
  void use_browser() {
    desktop_.on_open_url = [this](const std::string& url) {
      std::lock_guard lock(browsers_mutex_);
      browsers_.emplace_back([url] { follow(url); });
    };
  }
  standin::testing::ContentFolder content_;
  std::unique_ptr<standin::Standin> server_;

  void join_browsers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(browsers_mutex_);
      threads.swap(browsers_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  static void follow(std::string url) {
    for (int hop = 0; hop < 3 && url.starts_with("http://"); ++hop) {
      const size_t path_at = url.find('/', 7);
      httplib::Client client(url.substr(0, path_at));
      client.set_read_timeout(15, 0);
      auto res = client.Get(path_at == std::string::npos ? "/" : url.substr(path_at));
      if (!res || res->status < 300 || res->status >= 400) return;
      url = res->get_header_value("Location");
    }
  }

  std::string plugged_api_;
  std::mutex browsers_mutex_;
  std::vector<std::thread> browsers_;
};

}  // namespace kvr::test
