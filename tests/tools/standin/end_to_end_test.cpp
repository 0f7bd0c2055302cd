// The launcher's whole road over HTTP through the stand-in serving its sample content (built with
// the developer tool): catalogue, sign-in, channel, manifest, install through DownloadSource,
// updates by patch and by chunks, token renewal in the middle of a download, a tampered part,
// and the sample game that really starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "core/api/channel.hpp"
#include "core/api/client.hpp"
#include "core/api/download_source.hpp"
#include "core/catalogue.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/install/install_build.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/product.hpp"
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

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SampleOptions sample;
    sample.folder = dir / "content";
    sample.devtool = KVR_DEVTOOL;
    sample.product = KVR_TEST_SOURCE_DIR "/core/product/product.json";
    make_sample_content(sample);
    Options o;
    o.content = sample.folder;
    o.sign_in_as = "dev";
    server = std::make_unique<Standin>(o);
    server->start();

    // The development description, pointed at this test's port.
    product = parse_product(read_file(sample.folder / "product.json"));
    product.environments.production.api = server->base_url();
    product.environments.production.site = server->base_url();
    ApiClientOptions options;
    options.allow_loopback_http = true;
    state.api = new_api_client(Environment::Production, std::nullopt, product, options);
  }

  // The browser's part of the sign-in: open the page, follow it to the callback's address.
  std::string sign_in() {
    httplib::Client browser("127.0.0.1", server->port());
    std::string redirect = "http://127.0.0.1:1/callback";
    httplib::Params q = {{"challenge", kChallenge}, {"redirect_uri", redirect}, {"state", "s1"}};
    auto r = browser.Get("/launcher/signin", q, httplib::Headers{});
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
