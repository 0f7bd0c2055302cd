/*
 * Asks what an install would do, without installing, and checks the answer for a new game, an
 * installed one, a switched channel and a failing or slow server. The answer is put together from
 * the channel's offer, the recorded settings and, when an install is needed, the build's manifest.
 * The install job's fixture supplies the server, game and state, and a real install provides the
 * starting point where one is needed.
 */
#include "core/ops/update_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/error.hpp"
#include "core/ops/install_job.hpp"
#include "tests/core/ops/install_job_fixture.hpp"

namespace kvr {
namespace {

// The fixed part of the space needed, in bytes, added on top of the build and its tenth.
constexpr uint64_t kMargin = 536'870'912;

class UpdateCheckTest : public InstallJobTest {
 protected:
  // Looks through the requests since the last clear_served, so a test has to clear them before the
  // check it wants to observe.
  bool asked_for_manifest() const {
    for (const auto& s : server_->served()) {
      if (s.path.find("/manifests/") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(UpdateCheckTest, AFirstInstallNeedsTheBuildATenthAndTheMarginWithKeysInOrder) {
  const Game g = game();
  auto state = state_for(g);
  const UpdateCheck check = check_update(*state, g, p_);
  EXPECT_EQ(check.channel, "release");
  EXPECT_EQ(check.build, "1.0");
  EXPECT_EQ(check.installed, std::nullopt);
  EXPECT_TRUE(check.needed);
  EXPECT_GT(check.total_bytes, 0u);
  EXPECT_GT(check.download_bytes, 0u);
  EXPECT_LE(check.download_bytes, check.total_bytes);
  // With nothing installed the full build counts as growth, so the need follows from the total and
  // not from the smaller download.
  EXPECT_EQ(check.space_needed, check.total_bytes + check.total_bytes / 10 + kMargin);
  EXPECT_EQ(check.notes, "First.");
  EXPECT_EQ(check.min_launcher, std::nullopt);
  EXPECT_FALSE(check.launcher_too_old);

  const std::string text = json::write_compact(check);
  size_t at = 0;
  for (const char* key :
       {"channel", "build", "installed", "needed", "total_bytes", "download_bytes", "notes",
        "installed_notes", "space_needed", "min_launcher", "launcher_too_old"}) {
    // Each search begins at the key found before it, so a key written too early is not found. The
    // quotes around the name keep notes from matching inside installed_notes.
    const size_t found = text.find(fmt::format("\"{}\":", key), at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << text;
    at = found;
  }
  EXPECT_NE(text.find("\"installed\":null"), std::string::npos);
}

// The manifest only refines the numbers, so without it the check still answers and takes the whole
// build as the download. The channel decides which build is offered, so its failure has no
// fallback and is thrown.
TEST_F(UpdateCheckTest, AFailedManifestFallsBackToTheBuildsTotal) {
  server_->set_faults({{.path = "/downloads/demo/1.0/manifests/", .status = 500}});
  const Game g = game();
  auto state = state_for(g);
  const UpdateCheck check = check_update(*state, g, p_);
  EXPECT_TRUE(check.needed);
  EXPECT_EQ(check.download_bytes, check.total_bytes);
  EXPECT_EQ(check.space_needed, check.total_bytes + check.total_bytes / 10 + kMargin);

  // A failed channel request is the answer.
  server_->set_faults({{.path = "/v1/launcher/games/", .status = 500}});
  EXPECT_THROW(check_update(*state, g, p_), Error);
}

TEST_F(UpdateCheckTest, TheInstalledBuildOnItsChannelNeedsNothingAndAsksForNoManifest) {
  const Game g = game();
  auto state = state_for(g);
  RecordingDesktop desktop(*state);
  run(*state, desktop, g, false);
  ASSERT_EQ(desktop.final_event().name, "install-done");

  // The install has just fetched a manifest itself, and that request must not count against the
  // check.
  server_->clear_served();
  UpdateCheck check = check_update(*state, g, p_);
  EXPECT_EQ(check.installed, "1.0");
  EXPECT_FALSE(check.needed);
  EXPECT_EQ(check.download_bytes, 0u);
  // Not even the margin is asked for when there is nothing to install.
  EXPECT_EQ(check.space_needed, 0u);
  EXPECT_EQ(check.installed_notes, "First.");
  EXPECT_FALSE(asked_for_manifest());

  // The same build recorded for another channel needs an install.
  game_settings_entry(state->app.settings, "demo").installed_channel = "beta";
  // The build name alone is not enough: 1.0 recorded for beta does not match 1.0 offered on
  // release.
  EXPECT_TRUE(check_update(*state, g, p_).needed);
  game_settings_entry(state->app.settings, "demo").installed_channel = "release";

  // The player switched to beta: an update of the changed files only.
  game_settings_entry(state->app.settings, "demo").channel = "beta";
  check = check_update(*state, g, p_);
  EXPECT_EQ(check.build, "1.1");
  EXPECT_TRUE(check.needed);
  // The files of 1.0 are on disk, so the download is smaller than the whole of 1.1.
  EXPECT_LT(check.download_bytes, check.total_bytes);
  EXPECT_EQ(check.min_launcher, "0.1.0");
  EXPECT_FALSE(check.launcher_too_old);
  EXPECT_TRUE(asked_for_manifest());
}

// The launcher is 1.2.0. A minimum of 1.2 counts as equal, with the absent part read as zero,
// while 1.10 is higher because 10 is more than 2. The check only reports the flag, whereas the
// install job refuses such a build with an error.
TEST_F(UpdateCheckTest, TheLauncherIsTooOldOnlyBelowTheBuildsMinimum) {
  for (const auto& [minimum, too_old] :
       {std::pair{"1.2.0", false}, {"1.2", false}, {"1.10", true}, {"1.2.1", true}}) {
    content_.description()["games"][0]["builds"][0]["minLauncher"] = minimum;
    start_server();
    const Game g = game();
    auto state = state_for(g);
    const UpdateCheck check = check_update(*state, g, p_);
    EXPECT_EQ(check.min_launcher, minimum);
    EXPECT_EQ(check.launcher_too_old, too_old) << minimum;
  }
}

TEST_F(UpdateCheckTest, ASlowManifestLeavesTheCentralLockFree) {
  server_->set_faults({{.path = "/downloads/demo/1.0/manifests/", .delay_ms = 1500}});
  const Game g = game();
  auto state = state_for(g);
  std::optional<UpdateCheck> check;
  std::thread worker([&] { check = check_update(*state, g, p_); });
  // By now the worker should be waiting for the manifest, with about 1200 ms to go. Holding the
  // lock during that wait would break the 500 ms limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto begin = std::chrono::steady_clock::now();
  { std::lock_guard lock(state->app_lock); }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
  // The worker writes the result through a reference, so it may be read only after the join.
  worker.join();
  ASSERT_TRUE(check.has_value());
  EXPECT_GT(check->download_bytes, 0u);
}

}  // namespace
}  // namespace kvr
