/*
 * Runs the updater against an HTTP server on loopback, from reading the feed to downloading, and
 * tests the helpers for file names, error text and restarting. The fixture makes a signing key and
 * puts its public half into the configuration, while tests set the feed and package before a
 * request comes. The download tests first call check and hand its offer to download, so the limits
 * meet data that came through the feed.
 */
#include "core/self_update/updater.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "tests/core/self_update/openssl_signer.hpp"
#include "tests/core/self_update/update_server.hpp"

namespace kvr {
namespace {

class UpdaterTest : public ::testing::Test {
 protected:
  // The server outlives the client, whose kept-alive connections would hold up its stop.
  test::UpdateServer server_;
  std::shared_ptr<const http::Client> client_ = std::make_shared<const http::Client>(
      http::ClientOptions{"kvr-test", std::chrono::seconds(5), true});
  // Must stay before key_, which takes its public half while the fixture is built.
  Ed25519SigningKey signing_ = Ed25519SigningKey::generate();
  UpdateKey key_{{1, 2, 3, 4, 5, 6, 7, 8}, signing_.public_key()};

  // Fills in what a test leaves out. An empty running version becomes 1.2.0, the base that offers
  // are judged against. The public key is overwritten in any case, so a test of a bad key has to
  // construct Updater itself.
  Updater updater(UpdaterConfig config = {}) {
    config.public_key = format_update_key(key_);
    if (config.running_version.empty()) config.running_version = "1.2.0";
    return Updater(client_, server_.feed_url(), config);
  }
  // Signs with the private half of the key that updater() configures, for the file name the server
  // offers, in the form that is not prehashed.
  std::string sign(const std::string& package, const std::string& version) {
    return sign_package(signing_, key_.id, package, version, test::UpdateServer::kPackageName,
                        false);
  }
};

TEST(PackageFileName, IsTheLastPieceOfTheAddressPathAsSpelled) {
  // Query and fragment are cut off before the last slash is sought, or the slash in "x=/y" would
  // give the wrong piece. "%20" is not decoded, and a path without a last piece gives an empty
  // name, not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"https://media.example/kvr/linux/KVR-Launcher.AppImage", "KVR-Launcher.AppImage"},
      {"https://media.example/a/./b/../KVR%20L.AppImage?x=/y#z", "KVR%20L.AppImage"},
      {"https://media.example/dir/", ""},
      {"https://media.example", ""},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(package_file_name(url), name) << url;
  EXPECT_THROW(package_file_name("not an address"), Error);
}

TEST_F(UpdaterTest, AFeedAddressOrKeyThatDoesNotParseFailsTheBuild) {
  UpdaterConfig config{format_update_key(key_), "1.2.0"};
  EXPECT_THROW(Updater(client_, "not an address", config), Error);
  // The address below is a good one, so the key is the only cause of failure left.
  config.public_key = "bad";
  try {
    Updater(client_, server_.feed_url(), config);
    ADD_FAILURE() << "a malformed key was taken";
  } catch (const Error& e) {
    EXPECT_NE(e.text().find("signature"), std::string::npos) << e.text();
  }
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersionWithAPackageForThisTarget) {
  // A pre-release of a later version is newer than 1.2.0. check does not verify the signature, so
  // any text will do here.
  server_.offer("1.3.0-beta.1", "sig", 10);
  std::optional<UpdateOffer> offer = updater().check();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.3.0-beta.1");
  EXPECT_EQ(offer->notes, "Faster installs.");
  EXPECT_EQ(offer->file_name, test::UpdateServer::kPackageName);
  EXPECT_EQ(offer->size, 10u);

  server_.offer("1.2.0-beta2", "sig", 10);  // below the running 1.2.0
  // An older version is an ordinary answer without an offer, whereas the two feeds below are
  // errors.
  EXPECT_FALSE(updater().check());

  server_.feed = R"({"version":"9.0.0","notes":null,"packages":{"windows-x86_64":)"
                 R"({"url":"https://x/y","size":1,"signature":"s"}}})";
  EXPECT_THROW(updater().check(), Error);
  server_.feed = R"({"version":"9.0.0","version":"9.0.1","packages":{}})";
  EXPECT_THROW(updater().check(), Error);
}

TEST_F(UpdaterTest, TheDownloadIsBoundedByTheAnnouncedSize) {
  // The server sends blocks of at most 1000 bytes, so the 3000 announced are passed in the middle
  // of the body.
  server_.package = std::string(5000, 'p');
  // With chunks there is no length header, so the excess shows only by counting what arrives. Both
  // ways must end in the same error.
  for (bool chunked : {false, true}) {
    server_.chunked = chunked;
    // The feed announces less than the server sends.
    server_.offer("1.3.0", sign(server_.package, "1.3.0"), 3000);
    Updater u = updater();
    UpdateOffer offer = *u.check();
    uint64_t seen = 0;
    try {
      u.download(offer, [&](uint64_t block, auto) { seen += block; });
      ADD_FAILURE() << "a package larger than announced was taken";
    } catch (const Error& e) {
      EXPECT_NE(e.text().find("larger than the 3000 bytes the feed announced"), std::string::npos)
          << e.text();
    }
    // Progress may reach the announced size but must not count a block that goes beyond it.
    EXPECT_LE(seen, 3000u);
  }
}

TEST_F(UpdaterTest, ASizeOverTheCapIsRefusedBeforeAnyRequest) {
  server_.offer("1.3.0", "sig", 2000);
  UpdaterConfig config;
  config.max_package_size = 1000;
  Updater u = updater(config);
  // The cap of 1000 does not stop check, which still returns the 2000-byte offer; download is what
  // refuses it.
  UpdateOffer offer = *u.check();
  EXPECT_THROW(u.download(offer, {}), Error);
  // The feed request made by check has another path and is not counted.
  EXPECT_EQ(server_.requests_to("/kvr-launcher/linux/KVR-Launcher.AppImage"), 0u);
}

TEST_F(UpdaterTest, APlainHttpPackageAddressIsRefusedOutsideLoopback) {
  server_.offer("1.3.0", "sig", 10, "http://updates.example/KVR-Launcher.AppImage");
  Updater u = updater();
  UpdateOffer offer = *u.check();
  try {
    u.download(offer, {});
    ADD_FAILURE() << "plain http was used";
  } catch (const Error& e) {
    EXPECT_NE(e.text().find("only https"), std::string::npos) << e.text();
  }
}

TEST(FirstLineCut, KeepsTheFirstLineWithinTheLimitWithoutSplittingCharacters) {
  std::string e_acute = "\xc3\xa9";
  std::string long_ascii(200, 'a');
  std::string long_utf8;
  // Each of these characters takes two bytes. The limit counts characters, so 180 of the 200 stay,
  // which is 360 bytes.
  for (int i = 0; i < 200; ++i) long_utf8 += e_acute;
  struct Case {
    std::string text;
    std::string cut;
  } cases[] = {
      {"one\ntwo\nthree", "one"},
      {"one\r\ntwo", "one"},
      {"no line feed", "no line feed"},
      {"", ""},
      {long_ascii, std::string(180, 'a')},
      {long_utf8, long_utf8.substr(0, 360)},
      {"\xe2\x82\xac" + std::string(179, 'b') + "c", "\xe2\x82\xac" + std::string(179, 'b')},
  };
  // In the last row the three-byte sign counts as one character, so 179 letters fit beside it and
  // the "c" is dropped.
  for (const Case& c : cases) EXPECT_EQ(first_line_cut(c.text, 180), c.cut) << c.text;
}

TEST(AppImagePath, OnlyAnAbsolutePathNamesTheImage) {
  EXPECT_EQ(appimage_path(nullptr), std::nullopt);
  EXPECT_EQ(appimage_path(""), std::nullopt);
  EXPECT_EQ(appimage_path("KVR.AppImage"), std::nullopt);
  EXPECT_EQ(appimage_path("/opt/KVR.AppImage"), std::filesystem::path("/opt/KVR.AppImage"));
}

// The restart runs the file itself (not a mount path) with the arguments the launcher was given.
TEST(ExecLauncher, StartsTheImageWithTheOriginalArguments) {
  kvr::testing::TempDir dir;
  fs::path image = dir / "KVR.AppImage";
  fs::path out = dir / "args";
  // The script prints its own path and each argument followed by a bar, so "a b" shows whether an
  // argument with a space stayed whole.
  test::put_file(image, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$KVR_EXEC_TEST_OUT\"\n");
  ::chmod(image.c_str(), 0755);
  ::setenv("KVR_EXEC_TEST_OUT", out.c_str(), 1);
  // A successful exec replaces the calling process, so it has to happen in a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test runner. If exec_launcher throws, the exception is
  // swallowed and status 99 tells the parent.
  if (pid == 0) {
    try {
      exec_launcher(image, {"--staging", "kvr://game/a b"});
    } catch (...) {
    }
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unsetenv("KVR_EXEC_TEST_OUT");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(out), image.string() + "|--staging|kvr://game/a b|");

  // A failed start throws in the caller, which is why this needs no fork.
  EXPECT_THROW(exec_launcher(dir / "missing", {}), Error);
}

}  // namespace
}  // namespace kvr
