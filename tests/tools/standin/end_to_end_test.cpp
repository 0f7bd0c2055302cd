// The launcher's whole road over HTTP through the stand-in serving its sample content (built with
// the developer tool): catalogue, sign-in, channel, manifest, install through DownloadSource,
// updates by patch and by chunks, token renewal in the middle of a download, a tampered part,
// the sample game that really starts, the service's refusals as the player reads them, the Arena
// board's token handshake, news, the older launcher's take-over, a build too new for this
// launcher, parts from the content host, and a sign-in that runs out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "core/api/catalogue_fetch.hpp"
#include "core/api/channel.hpp"
#include "core/api/client.hpp"
#include "core/api/download_source.hpp"
#include "core/api/status.hpp"
#include "core/api/token_store.hpp"
#include "core/base/catalogue.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/install_build.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/ops/install_job.hpp"
#include "core/product/product.hpp"
#include "core/self_update/feed.hpp"
#include "core/self_update/signature.hpp"
#include "core/self_update/updater.hpp"
#include "core/state/app.hpp"
#include "core/state/app_state.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_files.hpp"
#include "tools/standin/sample.hpp"
#include "tools/standin/standin.hpp"

extern char** environ;

namespace kvr::standin {
namespace {

using kvr::testing::read_bytes;
using kvr::testing::TempDir;

constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Every regular file below `dir` (the launcher's own folder left out), by path.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    if (rel == ".launcher") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = read_bytes(it->path());
  }
  return out;
}

size_t count_served(const std::vector<Served>& served, std::string_view part, int status) {
  size_t n = 0;
  for (const auto& s : served) n += s.path.find(part) != std::string::npos && s.status == status;
  return n;
}

// The sentence a failure of `fn` shows the player; empty when it does not fail.
std::string sentence_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return user_message(e);
  }
  return "";
}

// The status of the service's refusal of `fn`; 0 when it does not fail so.
int status_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    const ApiError* api = e.find<ApiError>();
    return api && api->variant == ApiError::Variant::Api ? api->status : 0;
  }
  return 0;
}

// Only what the install job tells the page.
class EventDesktop : public Desktop {
 public:
  void open_url(const std::string&) override {}
  void bring_main_window_forward() override {}
  void show_main_window() override {}
  void minimize_main_window() override {}
  bool main_window_inactive() override { return false; }
  void show_notification(const std::string&, const std::string&) override {}
  void update_tray_status(bool) override {}
  bool request_exit(int) override { return true; }
  void spawn_detached(const std::vector<std::string>&) override {}
  void emit(const std::string& event, const json::Value& payload) override {
    std::lock_guard lock(mutex);
    if (event != "install-progress") finals.push_back({event, payload});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json::Value>> finals;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SampleOptions sample;
    sample.folder = dir / "content";
    sample.devtool = KVR_DEVTOOL;
    sample.product = KVR_TEST_SOURCE_DIR "/core/product/product.json";
    make_sample_content(sample);
    product = parse_product(read_file(sample.folder / "product.json"));
    Options o;
    o.sign_in_as = "dev";
    serve(o);
  }

  // (Re)starts the stand-in on the sample content and points the development description and
  // the client at its port.
  void serve(Options o) {
    o.content = dir / "content";
    server.reset();
    server = std::make_unique<Standin>(o);
    server->start();
    product.environments.production.api = server->base_url();
    product.environments.production.site = server->base_url();
    ApiClientOptions options;
    options.allow_loopback_http = true;
    state.api = new_api_client(Environment::Production, std::nullopt, product, options);
  }

  // The browser's part of the sign-in: open the page (which signs "dev" in at once), or choose
  // another account on it, and follow it to the callback's address.
  std::string sign_in(const std::string& account = "dev") {
    httplib::Client browser("127.0.0.1", server->port());
    std::string redirect = "http://127.0.0.1:1/callback";
    httplib::Params q = {{"challenge", kChallenge}, {"redirect_uri", redirect}, {"state", "s1"}};
    if (account != "dev") q.emplace("account", account);
    auto r = account == "dev" ? browser.Get("/launcher/signin", q, httplib::Headers{})
                              : browser.Post("/launcher/signin", q);
    EXPECT_EQ(r->status, 302);
    httplib::Params back;
    std::string location = r->get_header_value("Location");
    httplib::detail::parse_query_text(location.substr(location.find('?') + 1), back);
    EXPECT_EQ(back.find("state")->second, "s1");
    json::Value reply = exchange_token(state.api, back.find("code")->second, kVerifier, redirect);
    return reply["token"].get<std::string>();
  }

  Catalogue catalogue() {
    Envelope e = api_request_envelope(state.api, "GET", "/launcher/catalogue");
    return open_envelope<Catalogue>(e, "kvr-catalogue",
                                    product.environments.production.catalogue_public_key);
  }

  const kvr::Game& game(const std::string& id) {
    for (const auto& g : state.catalogue->games) {
      if (g.id == id) return g;
    }
    throw message_error("no game " + id);
  }

  struct Run {
    Channel channel;
    Manifest manifest;
    InstallReport report;
  };

  Run install(
      const std::string& game_id, const std::string& channel_id, const fs::path& target,
      const ProgressCallback& progress = [](InstallProgress) {}) {
    const kvr::Game& g = game(game_id);
    Run run;
    run.channel = request_channel(state.api, game_id, channel_id);
    run.manifest = fetch_manifest(state, g, run.channel.manifest, run.channel.dl_token,
                                  run.channel.manifest_sha256);
    EXPECT_EQ(run.manifest.build, run.channel.build);
    auto source = new_download_source(state.api, game_id, channel_id, run.channel.manifest,
                                      run.channel.dl_token, std::chrono::milliseconds(1));
    InstallControl control;
    run.report = install_build(target, *source, progress, run.manifest, control, false);
    return run;
  }

  fs::path source_of(const std::string& game, const std::string& build) {
    return dir / "content" / "sources" / game / build;
  }

  TempDir dir;
  std::unique_ptr<Standin> server;
  Product product;
  App state;
};

TEST_F(EndToEnd, InstallThenUpdateByPatchAndChunks) {
  Catalogue signed_out = catalogue();
  ASSERT_EQ(signed_out.games.size(), 5u);
  for (const auto& g : signed_out.games) {
    EXPECT_NO_THROW(check_game(g)) << g.id;
    EXPECT_FALSE(g.you.install) << g.id;
  }
  // Channels are for signed-in players only.
  EXPECT_THROW(request_channel(state.api, "ember-trail", "release"), Error);

  state.api.token = sign_in();
  state.catalogue = catalogue();
  EXPECT_EQ(state.catalogue->account, "dev@kaverine.example");
  EXPECT_TRUE(game("ember-trail").you.install);

  fs::path target = dir / "Games" / "Ember Trail";
  Run first = install("ember-trail", "release", target);
  EXPECT_EQ(first.channel.build, "1.0.0");
  EXPECT_EQ(files_below(target), files_below(source_of("ember-trail", "1.0.0")));
  uint64_t total = 0;
  for (const auto& f : first.manifest.files) total += f.size;
  EXPECT_EQ(first.channel.total_bytes, total);
  EXPECT_EQ(first.report.build, "1.0.0");
  EXPECT_EQ(fs::status(target / "bin" / "ember-trail").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  server->clear_served();
  Run update = install("ember-trail", "beta", target);
  EXPECT_EQ(update.report.build, "1.0.1");
  EXPECT_EQ(files_below(target), files_below(source_of("ember-trail", "1.0.1")));
  auto served = server->served();
  // The changed large file came by patch, the new file by chunks, the unchanged ones not at all.
  EXPECT_GE(count_served(served, "/patches/", 200), 1u);
  EXPECT_GE(count_served(served, "/chunks/", 200), 1u);
  uint64_t update_total = 0;
  for (const auto& f : update.manifest.files) update_total += f.size;
  EXPECT_LT(update.report.downloaded_bytes, update_total / 4);
}

TEST_F(EndToEnd, ProductDescriptionWrittenAgainForTheBoundPortKeepsTheContentsKeys) {
  // As test.sh does: the stand-in bound a port the kernel picked; the description follows it.
  write_development_product(dir / "content", KVR_TEST_SOURCE_DIR "/core/product/product.json",
                            server->port(), 1);
  Product dev = parse_product(read_file(dir / "content" / "product.json"));
  EXPECT_EQ(dev.environments.production.api, server->base_url());
  EXPECT_EQ(dev.environments.staging.api, "http://127.0.0.1:1");
  EXPECT_EQ(dev.environments.staging.catalogue_public_key,
            product.environments.staging.catalogue_public_key);
  EXPECT_EQ(dev.updater_public_key, product.updater_public_key);
  // A launcher built with it reads the stand-in's signed catalogue with the key it carries.
  ApiClientOptions options;
  options.allow_loopback_http = true;
  state.api = new_api_client(Environment::Production, std::nullopt, dev, options);
  Envelope e = api_request_envelope(state.api, "GET", "/launcher/catalogue");
  EXPECT_EQ(
      open_envelope<Catalogue>(e, "kvr-catalogue", dev.environments.production.catalogue_public_key)
          .games.size(),
      5u);
}

TEST_F(EndToEnd, ExpiredDownloadTokenIsRenewedInTheMiddleOfADownload) {
  state.api.token = sign_in();
  state.catalogue = catalogue();
  // One part is held back long enough that the token has expired when the stand-in looks at it.
  const kvr::Game& g = game("ember-trail");
  std::string text =
      read_file(dir / "content" / "builds" / "ember-trail" / "manifests" / "1.0.1.json");
  Manifest m = open_signed_manifest(read_envelope(std::string_view(text)), g.contract.format_prefix,
                                    g.release_public_key);
  const ChunkPair& late = m.files.back().chunks.back();
  server->set_faults({{.path = "/downloads/ember-trail/1.0.1/" + part_key(late.hash),
                       .delay_ms = 500,
                       .times = 1}});
  std::atomic<bool> expired{false};
  // After the first part is stored, every download token handed out so far expires.
  auto progress = [&](InstallProgress p) {
    if (p.phase == phase_name(InstallPhase::Downloading) && p.done_bytes > 0 &&
        !expired.exchange(true)) {
      server->advance_clock(3600);
    }
  };
  fs::path target = dir / "Games" / "Ember Trail";
  Run run = install("ember-trail", "beta", target, progress);
  EXPECT_TRUE(expired);
  EXPECT_EQ(files_below(target), files_below(source_of("ember-trail", "1.0.1")));
  auto served = server->served();
  EXPECT_GE(count_served(served, "/chunks/", 403), 1u);
  // One request for the install and at least one renewal.
  EXPECT_GE(count_served(served, "/channels/beta", 200), 2u);
}

TEST_F(EndToEnd, TamperedPartIsRefusedAndFetchedAgainByTheNextRun) {
  state.api.token = sign_in();
  state.catalogue = catalogue();
  server->set_faults(
      {{.path = "/downloads/ember-trail/1.0.0/chunks/", .tamper = true, .times = 1}});
  fs::path target = dir / "Games" / "Ember Trail";
  try {
    install("ember-trail", "release", target);
    FAIL() << "a tampered part was accepted";
  } catch (const Error& e) {
    ASSERT_TRUE(e.is<Corrupt>()) << e.debug();
    EXPECT_EQ(e.find<Corrupt>()->what, "a downloaded part");
  }
  size_t parts_first = count_served(server->served(), "/chunks/", 200);
  server->clear_served();
  Run again = install("ember-trail", "release", target);
  EXPECT_EQ(files_below(target), files_below(source_of("ember-trail", "1.0.0")));
  // Only the refused part is fetched again: the others wait in the chunk store.
  EXPECT_EQ(count_served(server->served(), "/chunks/", 200), 1u);
  EXPECT_GT(parts_first, 1u);
}

TEST_F(EndToEnd, SampleGameStartsAndPrintsItsEnvironment) {
  state.api.token = sign_in();
  state.catalogue = catalogue();
  fs::path target = dir / "Games" / "Pocket Hello";
  install("pocket-hello", "release", target);
  const kvr::Game& g = game("pocket-hello");
  ASSERT_TRUE(g.linux);
  fs::path exe = install_file_path(target, g.linux->executables.at(0));

  fs::path out = dir / "out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string arg = "--data=/tmp/pocket";
  std::string api = g.contract.env_prefix + "_API=" + server->base_url();
  std::string token = g.contract.env_prefix + "_TOKEN=secret-value";
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
  std::vector<char*> env = {api.data(), token.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string printed = read_bytes(out);
  EXPECT_NE(printed.find("Pocket Hello 1.0.0"), std::string::npos) << printed;
  EXPECT_NE(printed.find("argument: --data=/tmp/pocket"), std::string::npos) << printed;
  EXPECT_NE(printed.find(api), std::string::npos) << printed;
  EXPECT_NE(printed.find("POCKET_TOKEN=(hidden, 12 characters)"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secret-value"), std::string::npos) << printed;
}

}  // namespace
}  // namespace kvr::standin

namespace kvr::standin {
namespace {

TEST_F(EndToEnd, ServiceRefusalsReachTheirOwnSentences) {
  struct Case {
    const char* what;
    std::string account;
    std::string game;
    std::string channel;
    std::vector<Fault> faults;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"a failing service",
       "dev",
       "ember-trail",
       "release",
       {{.path = "/v1/launcher/games/ember-trail/channels/", .status = 500}},
       "Something went wrong on our side. Please try again in a minute."},
      {"a channel without a build",
       "dev",
       "vornhale",
       "test",
       {},
       "There's no build on this channel yet. Try another channel."},
      {"an account without the channel",
       "guest",
       "ember-trail",
       "release",
       {},
       "Your account can't use that channel. Choose another in the channel list."},
      {"an unverified account",
       "tester",
       "ember-trail",
       "release",
       {},
       "Confirm your email address first: check your inbox, then try again."},
      {"the allowed channel", "dev", "ember-trail", "release", {}, ""},
  };
  for (const Case& c : cases) {
    state.api.token = sign_in(c.account);
    server->set_faults(c.faults);
    EXPECT_EQ(sentence_of([&] { request_channel(state.api, c.game, c.channel); }), c.sentence)
        << c.what;
  }
}

TEST_F(EndToEnd, ArenaBoardTakesOneBoardTokenAndOneRetry) {
  // Signed out, the board is not found and there is no token to ask with.
  EXPECT_EQ(status_of([&] { fetch_leaderboard(state.api, "ostreval", "ranked"); }), 404);

  state.api.token = sign_in();
  server->clear_served();
  // The command's road: the board, on 404 a board token, the board again with that token.
  ASSERT_EQ(status_of([&] { fetch_leaderboard(state.api, "ostreval", "ranked"); }), 404);
  json::Value reply = pvp_token(state.api, "ostreval");
  ASSERT_TRUE(reply["token"].is_string());
  ApiClient with_board_token = state.api;
  with_board_token.token = reply["token"].get<std::string>();
  json::Value board = fetch_leaderboard(with_board_token, "ostreval", "ranked");
  auto served = server->served();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0].path, "/v1/pvp/ostreval/leaderboard");
  EXPECT_EQ(served[0].status, 404);
  EXPECT_EQ(served[1].method, "POST");
  EXPECT_EQ(served[1].path, "/v1/pvp/ostreval/token");
  EXPECT_EQ(served[2].path, "/v1/pvp/ostreval/leaderboard");
  EXPECT_EQ(served[2].status, 200);

  // What the Arena card reads.
  EXPECT_TRUE(board["season"]["name"].is_string());
  // The sample's season runs, counted from the stand-in's clock rather than the calendar.
  ASSERT_TRUE(board["season"]["endsAt"].is_number_integer());
  EXPECT_GT(board["season"]["endsAt"].get<int64_t>(), server->now() * 1000);
  ASSERT_GT(board["entries"].size(), 3u);
  for (const auto& entry : board["entries"]) {
    for (const char* key : {"rank", "name", "rating", "wins", "losses", "draws"}) {
      EXPECT_TRUE(entry.contains(key)) << key << " " << entry.dump();
    }
    for (const char* key : {"badge", "title"}) {
      if (entry.contains(key)) {
        EXPECT_TRUE(board["looks"].contains(entry[key])) << entry.dump();
      }
    }
  }
}

TEST_F(EndToEnd, NewsForTheStudioAndDevlogsForOtherGames) {
  auto slugs = [&](const std::optional<std::string>& game) {
    std::vector<std::string> out;
    for (const NewsPost& p : fetch_news(state.api, game)) {
      out.push_back(p.slug);
      // Recent news from the stand-in's clock, in milliseconds.
      EXPECT_LT(p.publish_at, server->now() * 1000) << p.slug;
      EXPECT_GT(p.publish_at, (server->now() - 30 * 86400) * 1000) << p.slug;
    }
    return out;
  };
  using V = std::vector<std::string>;
  const V studio = {"starfall-announced", "hello-launcher"};
  EXPECT_EQ(slugs(std::nullopt), studio);
  EXPECT_EQ(slugs("vornhale"), studio);
  EXPECT_EQ(slugs("ostreval"), V{"arena-season-embers"});
  EXPECT_EQ(slugs("ember-trail"), V{"lanterns-lit"});
  EXPECT_EQ(slugs("starfall"), V{});
}

// The game data folder variable pointed at the sample's older launcher for a test's life.
class ScopedGameDataDir {
 public:
  explicit ScopedGameDataDir(const fs::path& dir) { ::setenv("KVR_GAME_DATA_DIR", dir.c_str(), 1); }
  ~ScopedGameDataDir() { ::unsetenv("KVR_GAME_DATA_DIR"); }
};

TEST_F(EndToEnd, OlderLaunchersInstallIsTakenOver) {
  kvr::testing::ScopedDataDir data(dir / "data");
  ScopedGameDataDir game_data(dir / "content" / "legacy");
  App app;
  app.api = state.api;
  app.catalogue = catalogue();
  reconcile_catalogue(app, product);
  ASSERT_EQ(app.settings.games.count("vornhale"), 1u);
  const GameSettings& taken = app.settings.games.at("vornhale");
  EXPECT_EQ(taken.install_dir, dir / "content" / "legacy" / "Vornhale" / "Game");
  EXPECT_EQ(taken.channel, "release");
  EXPECT_EQ(taken.installed_build, "1.0.0");
  EXPECT_EQ(taken.installed_channel, "release");
  EXPECT_EQ(app.settings.last_game, "vornhale");
  EXPECT_EQ(app.settings.games.size(), 1u);  // only the game that carries `legacy`
  EXPECT_TRUE(fs::exists(dir / "data" / "launcher-settings.json"));
}

TEST_F(EndToEnd, BuildForANewerLauncherIsRefusedBeforeAnyPart) {
  kvr::testing::ScopedDataDir data(dir / "data");
  state.api.token = sign_in();
  App app;
  app.api = state.api;
  app.catalogue = catalogue();
  app.settings.games["ostreval"].channel = "beta";
  AppState shared(std::move(app));
  const kvr::Game* ostreval = nullptr;
  for (const auto& g : shared.app.catalogue->games) {
    if (g.id == "ostreval") ostreval = &g;
  }
  ASSERT_NE(ostreval, nullptr);
  EventDesktop desktop;
  server->clear_served();
  install_job(shared, desktop, *ostreval, std::make_shared<InstallControl>(), false, product);
  ASSERT_EQ(desktop.finals.size(), 1u);
  EXPECT_EQ(desktop.finals[0].first, "install-error");
  EXPECT_EQ(desktop.finals[0].second["message"],
            fmt::format("This build needs {} 99.0.0 or newer. Update the launcher, then try again.",
                        product.launcher_name));
  EXPECT_EQ(count_served(server->served(), "/chunks/", 200), 0u);
  EXPECT_EQ(count_served(server->served(), "/chunks/", 302), 0u);
}

TEST_F(EndToEnd, PartsFromTheContentHostGetNeitherToken) {
  state.api.token = sign_in();
  state.catalogue = catalogue();
  fs::path target = dir / "Games" / "Ostreval";
  server->clear_served();
  install("ostreval", "release", target);
  EXPECT_EQ(files_below(target), files_below(source_of("ostreval", "1.0.0")));
  size_t redirected = 0, fetched = 0;
  for (const Served& s : server->served()) {
    if (!s.content_host) {
      redirected += s.path.find("/chunks/") != std::string::npos && s.status == 302;
      continue;
    }
    ++fetched;
    EXPECT_EQ(s.status, 200) << s.path;
    EXPECT_FALSE(s.authorization) << s.path;  // neither the download nor the sign-in token
  }
  EXPECT_GT(fetched, 0u);
  EXPECT_EQ(redirected, fetched);
}

TEST_F(EndToEnd, ExpiredSignInEndsInTheSignedOutSentence) {
  kvr::testing::ScopedDataDir data(dir / "data");
  Options o;
  o.sign_in_as = "dev";
  o.sign_in_token_seconds = 60;
  serve(o);
  App app;
  app.api = state.api;
  set_token(app.api, sign_in(), product);
  EXPECT_EQ(request_status(app.api, "ember-trail").account.id, "dev");
  server->advance_clock(61);
  // Nobody signed out: the token ran out, and the service says so.
  EXPECT_EQ(sentence_of([&] { request_status(app.api, "ember-trail"); }),
            "You've been signed out. Please sign in again.");
  // The catalogue refresh ends the sign-in and fetches the signed-out list.
  EXPECT_TRUE(refresh_catalogue(app, product));
  EXPECT_FALSE(app.api.token);
  EXPECT_FALSE(app.catalogue->account);
}

// The sample's own feed offers the version the development description carries: the launcher's
// check finds it the latest, and an older launcher would be offered a package that passes its
// signature check.
TEST_F(EndToEnd, TheSamplesFeedOffersTheLaunchersOwnVersion) {
  const std::string feed = server->base_url() + "/kvr-launcher/linux/latest.json";
  ASSERT_TRUE(product.environments.production.update_feed_linux->ends_with(
      "/kvr-launcher/linux/latest.json"));
  Updater current(state.api.http_client, feed,
                  UpdaterConfig{product.updater_public_key, product.version});
  EXPECT_EQ(current.check(), std::nullopt);

  Updater older(state.api.http_client, feed, UpdaterConfig{product.updater_public_key, "0.0.1"});
  std::optional<UpdateOffer> offer = older.check();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, product.version);
  EXPECT_EQ(offer->url, fmt::format("http://127.0.0.1:{}/kvr-launcher/linux/KVR-Launcher.AppImage",
                                    kProductionPort));
  std::string package = read_file(launcher_folder(dir / "content") / "linux" / offer->file_name);
  EXPECT_EQ(package.size(), offer->size);
  EXPECT_NO_THROW(older.verify(*offer, package));
}

// A launcher update signed with the sample's development key and laid into "launcher/" passes
// the launcher's updater through the stand-in; one flipped byte on the way is refused.
TEST_F(EndToEnd, LauncherUpdateFromTheContentFolder) {
  fs::path content = dir / "content";
  std::string package = "#!/bin/sh\necho 'KVR Launcher 1.3.0'\n" + std::string(20000, 'x');
  std::string url = server->base_url() + "/kvr-launcher/linux/KVR-Launcher.AppImage";
  Ed25519SigningKey key = Ed25519SigningKey::read_pem(updater_key_path(content));
  std::string signature =
      sign_package(key, update_key_of(key).id, package, "1.3.0", "KVR-Launcher.AppImage", true);
  create_dirs(launcher_folder(content) / "linux");
  write_atomic(launcher_folder(content) / "linux" / "KVR-Launcher.AppImage", package);
  UpdateFeed feed{
      "1.3.0", "Self-update on loopback.", {{"linux-x86_64", {url, package.size(), signature}}}};
  write_atomic(launcher_folder(content) / "linux" / "latest.json", json::write_pretty(feed));

  fs::path image = dir / "KVR-Launcher.AppImage";
  write_atomic(image, "old");
  Updater updater(state.api.http_client, server->base_url() + "/kvr-launcher/linux/latest.json",
                  UpdaterConfig{product.updater_public_key, product.version});
  std::optional<UpdateOffer> offer = updater.check();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.3.0");
  std::string bytes = updater.download(*offer, {});
  updater.verify(*offer, bytes);
  updater.install(bytes, image);
  EXPECT_EQ(read_file(image), package);

  server->set_faults({Fault{"/kvr-launcher/linux/KVR-Launcher.AppImage", 0, 0, -1, true, 1}});
  std::string tampered = updater.download(*offer, {});
  try {
    updater.verify(*offer, tampered);
    ADD_FAILURE() << "a tampered package passed";
  } catch (const Error& e) {
    EXPECT_NE(e.text().find("signature"), std::string::npos) << e.text();
  }
}

}  // namespace
}  // namespace kvr::standin
