// The launcher's own update through its two commands, over a feed on loopback, with a fake
// AppImage in the test's folder and signatures made with the openssl command line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/api/http.hpp"
#include "core/base/files.hpp"
#include "core/self_update/updater.hpp"
#include "tests/app/commands/command_harness.hpp"
#include "tests/core/api/test_server.hpp"
#include "tests/core/self_update/openssl_signer.hpp"
#include "tests/core/self_update/update_server.hpp"

namespace kvr::test {
namespace {

// The sentences are compared in full, so a change to the command's wording has to be made here as
// well.
constexpr const char* kBusy =
    "Finish the download or close the game first, then update the launcher.";
constexpr const char* kNotAppImage =
    "Start the AppImage itself to update. An extracted copy can't replace itself.";
constexpr const char* kUpToDate = "The launcher is already up to date.";
constexpr const char* kSecurity =
    "The launcher update didn't pass its security check, so it wasn't installed.";

// Sets up an old AppImage on disk, a feed and package on loopback, and a fresh signing key whose
// public half the launcher is given. A test calls offer() to publish a version, runs a command,
// then looks at the image's bytes, the desktop's calls and the requests the server saw.
class SelfUpdateCommands : public CommandHarness {
 protected:
  SelfUpdateCommands() {
    fs::create_directories(dir_ / "keys");
    signer_ = std::make_unique<OpensslSigner>(dir_ / "keys");
    // The version the launcher takes itself to be; every offered version is measured against it.
    p_.version = "1.2.0";
    p_.updater_public_key = signer_->key_text();
    p_.environments.production.update_feed_linux = server_.feed_url();
    // An address where no one answers, so a test can tell from the failure that the staging feed
    // was the one asked.
    p_.environments.staging.update_feed_linux = "http://127.0.0.1:9/nothing-listens.json";
    image_ = dir_ / "KVR Launcher.AppImage";
    put_file(image_, kOldImage);
    ::chmod(image_.c_str(), 0750);
    ::setenv("APPIMAGE", image_.c_str(), 1);
    // 4510 bytes in all: 10 of text and 4500 of filler.
    server_.package = std::string("new image ") + std::string(4500, 'n');
    // The state's client may use plain loopback, as in a development build.
    start(load_app(std::nullopt, p_, test_options()));
  }
  ~SelfUpdateCommands() override {
    ::unsetenv("APPIMAGE");
    // The state's client lets its kept-alive connections go before the server stops.
    EXPECT_TRUE(wait_for_tasks());
    // The host is released before the state, and both before server_, which as a member is
    // destroyed only after this body has run.
    host_.reset();
    state_.reset();
  }

  // Publishes the current package under `version`. An empty signature means a good one is made
  // here, over the package's bytes and a statement of version and file name, so change
  // server_.package before calling this, not after.
  void offer(const std::string& version, std::string signature = "") {
    if (signature.empty()) {
      signature = signer_->signature(server_.package,
                                     package_statement(version, UpdateServer::kPackageName));
    }
    server_.offer(version, signature, server_.package.size());
  }
  std::string image_bytes() const { return read_file(image_); }

  static constexpr const char* kOldImage = "old image, still running";
  UpdateServer server_;
  std::unique_ptr<OpensslSigner> signer_;
  fs::path image_;
};

// Checking only reads the feed: the second one has a made-up address and signature and is still
// answered. Its missing notes come back as null.
TEST_F(SelfUpdateCommands, CheckAnswersTheNewerVersionAndNullOtherwise) {
  offer("1.3.0");
  EXPECT_EQ(call("check_launcher_update"),
            value(R"({"notes":"Faster installs.","version":"1.3.0"})"));
  server_.feed = R"({"version":"1.4.0","packages":{"linux-x86_64":)"
                 R"({"url":"https://a/b","size":1,"signature":"s"}}})";
  EXPECT_EQ(call("check_launcher_update"), value(R"({"notes":null,"version":"1.4.0"})"));
  // By semantic versioning a pre-release ranks below its release, so 1.2.0-rc.1 is older than the
  // 1.2.0 in use.
  for (const char* same_or_lower : {"1.2.0", "1.1.9", "1.2.0-rc.1"}) {
    offer(same_or_lower);
    EXPECT_EQ(call("check_launcher_update"), value("null")) << same_or_lower;
  }
}

// Both conditions would stop an install, but looking for a newer version changes nothing on disk.
TEST_F(SelfUpdateCommands, CheckAnswersEvenWhileAGameRunsOrWithoutAnAppImage) {
  offer("1.3.0");
  state().running_game->set("ember-trail");
  ::unsetenv("APPIMAGE");
  EXPECT_TRUE(call("check_launcher_update").ok);
}

TEST_F(SelfUpdateCommands, TheEnvironmentInUseChoosesTheFeed) {
  offer("1.3.0");
  {
    // The settings are shared with the command's tasks, so they are changed under the state's
    // lock.
    std::lock_guard lock(state().app_lock);
    state().app.settings.environment = Environment::Staging;
  }
  // The staging feed is asked, not production's, and it cannot be reached.
  EXPECT_EQ(call("check_launcher_update"), error("Couldn't check for launcher updates right now."));
  // server_ is production's feed here, so even one request would mean that the wrong environment
  // was asked.
  EXPECT_EQ(server_.requests(), 0u);
  EXPECT_EQ(call("install_launcher_update"),
            error("Couldn't reach the update server. Try again later."));

  // Without a Linux feed of its own, the environment's general feed is asked.
  p_.environments.staging.update_feed_linux = std::nullopt;
  // The state isn't started again, so the answer depends on the commands reading the feed address
  // from p_ at each call.
  p_.environments.staging.update_feed = server_.feed_url();
  EXPECT_EQ(call("check_launcher_update"),
            value(R"({"notes":"Faster installs.","version":"1.3.0"})"));
}

TEST_F(SelfUpdateCommands, AFeedAddressThatDoesNotParseIsTheErrorsOwnText) {
  p_.environments.production.update_feed_linux = "::not an address";
  start(load_app(std::nullopt, p_, test_options()));
  Answer check = call("check_launcher_update");
  EXPECT_FALSE(check.ok);
  EXPECT_TRUE(check.text.starts_with("invalid address ::not an address")) << check.text;
  // Both commands pass this error on as it is, without the sentences they use for a feed that
  // can't be reached.
  EXPECT_EQ(call("install_launcher_update"), check);
}

// A newer, well-signed version is on offer throughout, so each refusal comes from the condition
// set up and not from the feed.
TEST_F(SelfUpdateCommands, InstallIsRefusedBeforeAnyRequest) {
  offer("1.3.0");
  state().installing.set("ember-trail");
  EXPECT_EQ(call("install_launcher_update"), error(kBusy));
  state().installing.set(std::nullopt);
  state().running_game->set("ember-trail");
  EXPECT_EQ(call("install_launcher_update"), error(kBusy));
  state().running_game->set(std::nullopt);

  // An empty or relative value doesn't say for certain which file to replace; only an absolute
  // path will do.
  for (const char* value : {"", "KVR.AppImage", "./KVR.AppImage"}) {
    ::setenv("APPIMAGE", value, 1);
    EXPECT_EQ(call("install_launcher_update"), error(kNotAppImage)) << '"' << value << '"';
  }
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(call("install_launcher_update"), error(kNotAppImage));

  ::setenv("APPIMAGE", image_.c_str(), 1);
  {
    // Holds the update slot until the end of this block, as a running update would.
    LauncherUpdateSlot running;  // an update already under way
    EXPECT_EQ(call("install_launcher_update"), error("The launcher is already being updated."));
  }
  // Seven refusals went by and the feed wasn't asked once.
  EXPECT_EQ(server_.requests(), 0u);
  EXPECT_EQ(image_bytes(), kOldImage);
}

TEST_F(SelfUpdateCommands, AnEqualOrLowerVersionIsAlreadyUpToDate) {
  for (const char* version : {"1.2.0", "1.0.0", "1.2.0-beta2"}) {
    offer(version);
    EXPECT_EQ(call("install_launcher_update"), error(kUpToDate)) << version;
  }
  // The feed had to be read to learn the version, but the package itself was not fetched.
  EXPECT_EQ(server_.requests_to("/kvr-launcher/linux/KVR-Launcher.AppImage"), 0u);
}

// Each case offers a newer version with the right size, so the signature alone decides. The second
// one is genuine for these very bytes but states 1.1.0, which keeps an old package from passing as
// a new one.
TEST_F(SelfUpdateCommands, ARefusedSignatureInstallsNothing) {
  std::string flipped = server_.package;
  // Flips one bit: the space after "new" becomes a zero byte, and the length stays the same.
  flipped[3] ^= 0x20;
  std::string statement = package_statement("1.3.0", UpdateServer::kPackageName);
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"another package's signature", signer_->signature(flipped, statement)},
      // A signed older package offered under a new version.
      {"signed for an older version",
       signer_->signature(server_.package, package_statement("1.1.0", UpdateServer::kPackageName))},
      {"not a signature at all", "garbage"},
  };
  // Counts the entries beside the image, so a partial download left behind would show up at the
  // end.
  auto files_before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  for (const Case& c : cases) {
    offer("1.3.0", c.signature);
    EXPECT_EQ(call("install_launcher_update"), error(kSecurity)) << c.name;
    EXPECT_EQ(image_bytes(), kOldImage) << c.name;
  }
  EXPECT_TRUE(desktop_.calls_of("restart_launcher").empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), files_before);
}

TEST_F(SelfUpdateCommands, AGoodUpdateReplacesTheImageKeepingItsModeAndRestarts) {
  offer("1.3.0");
  EXPECT_EQ(call("install_launcher_update"), value("null"));
  EXPECT_EQ(image_bytes(), server_.package);
  struct stat st;
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  // The mask drops the file type bits. 0750 is what the constructor gave the old image, and a
  // newly created file wouldn't have it by itself.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(desktop_.calls_of("restart_launcher"), std::vector<json::Value>{image_.string()});

  // Progress: one event per block, the announced total, the running sum of the blocks.
  std::vector<json::Value> events = desktop_.events("launcher-update-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json::Value{{"doneBytes", server_.package.size()},
                                        {"totalBytes", server_.package.size()}}));
}

TEST_F(SelfUpdateCommands, WithoutContentLengthTheTotalIsNullAndDoneGrows) {
  // A chunked reply carries no Content-Length, so the total is unknown even though the feed
  // announced a size.
  server_.chunked = true;
  offer("1.3.0");
  EXPECT_EQ(call("install_launcher_update"), value("null"));
  std::vector<json::Value> events = desktop_.events("launcher-update-progress");
  ASSERT_GE(events.size(), 2u);
  // Starting from 0 with a strict comparison also rules out an event for no bytes and one that
  // repeats a sum.
  uint64_t last = 0;
  for (const json::Value& e : events) {
    EXPECT_TRUE(e["totalBytes"].is_null()) << e;
    EXPECT_GT(e["doneBytes"].get<uint64_t>(), last) << e;
    last = e["doneBytes"].get<uint64_t>();
  }
  EXPECT_EQ(last, server_.package.size());
}

TEST_F(SelfUpdateCommands, AFailedDownloadNamesTheFirstLineOfItsError) {
  // The feed announces fewer bytes than the package has.
  std::string statement = package_statement("1.3.0", UpdateServer::kPackageName);
  // The signature is good and the package is 4510 bytes long, so only the announced 100 can stop
  // the download.
  server_.offer("1.3.0", signer_->signature(server_.package, statement), 100);
  Answer a = call("install_launcher_update");
  EXPECT_EQ(a, error("The launcher update didn't download. the package is larger than the 100 "
                     "bytes the feed announced"));
  EXPECT_EQ(image_bytes(), kOldImage);
}

}  // namespace
}  // namespace kvr::test
