// The stand-in's demo game as a catalogue record the account may install, and a client signed in
// to the stand-in as its "dev" account: what the install job and its commands are tested over.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/api/client.hpp"
#include "core/base/catalogue.hpp"
#include "core/base/crypto.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/product/product.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/tools/standin/content_fixture.hpp"
#include "tools/standin/content.hpp"
#include "tools/standin/standin.hpp"
#include "tools/standin/tokens.hpp"

namespace kvr::test {

// Saves the content, serves it, and points the product's production service at the stand-in.
inline std::unique_ptr<standin::Standin> start_standin(standin::testing::ContentFolder& content,
                                                       Product& p) {
  content.save();
  standin::Options o;
  o.content = content.path();
  auto server = std::make_unique<standin::Standin>(std::move(o));
  server->start();
  p.environments.production.api = server->base_url();
  return server;
}

inline Game installable_demo_game(const standin::testing::ContentFolder& content,
                                  const std::function<void(standin::testing::Json&)>& change = {}) {
  standin::testing::Json g = standin::testing::demo_game(content.release_key());
  g["you"] = {{"visible", true},
              {"install", true},
              {"tester", false},
              {"grade", "owner"},
              {"channels", {"release", "beta"}}};
  if (change) change(g);
  return json::read<Game>(g.dump());
}

inline ApiClient signed_in_client(const standin::testing::ContentFolder& content,
                                  const Product& p) {
  std::string secret = read_file(standin::token_secret_path(content.path()));
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return new_api_client(Environment::Production,
                        standin::TokenSigner(base64url_decode(secret)).sign_in_token("dev"), p,
                        test_options());
}

}  // namespace kvr::test
