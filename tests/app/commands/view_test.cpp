#include "app/commands/view.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/files.hpp"
#include "core/install/install_folder.hpp"
#include "core/local/folders.hpp"
#include "tests/app/commands/standin_harness.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keys of the object at the top of `text`, in the order the text writes them.
std::vector<std::string> keys_in_order(std::string_view text) {
  // Read from the text itself, because a parsed value need not keep the order in which keys were
  // written. Reading stops at the end of the first object, so the text may go on after it.
  json::Reader r(text);
  r.begin_object();
  std::vector<std::string> keys;
  std::string key;
  while (r.next_key(key)) {
    keys.push_back(key);
    // Steps over the value whole, so the keys of nested objects are not listed.
    r.skip_value();
  }
  return keys;
}

// These three lists are compared as sequences, so a key that is added, dropped or moved in the
// View has to be changed here too.
const std::vector<std::string> kViewKeys = {
    "environment",    "version",    "signedIn",       "offline",    "mac",          "linux",
    "bandwidthLimit", "autoUpdate", "lastGame",       "dataDir",    "libraryDir",   "games",
    "busy",           "running",    "legacyLauncher", "closeQuits", "needsFolders", "appImage"};
const std::vector<std::string> kGameViewKeys = {
    "game",          "channel",        "installDir",      "customFolder", "installedBuild",
    "installed",     "onThisOs",       "freeBytes",       "canRollBack",  "pinned",
    "lastPlayedAt",  "installedBytes", "chunkCacheBytes", "autoUpdate",   "updateHeld",
    "installedNotes"};
const std::vector<std::string> kGameKeys = {
    "id",    "state",    "sort",  "name",   "studio", "tagline", "site",     "siteStaging",
    "links", "channels", "build", "macos",  "linux",  "folders", "contract", "releasePublicKey",
    "theme", "art",      "text",  "legacy", "you"};

class ViewTest : public test::StandinHarness {
 protected:
  // Keeps the raw text of the latest answer in last_text_, since the order of its keys can be
  // checked only there. A refused command fails the test and gives an empty value.
  json::Value view(const std::string& command = "get_view") {
    const test::Answer a = call(command);
    EXPECT_TRUE(a.ok) << a.text;
    last_text_ = a.text;
    return a.ok ? json::parse(a.text) : json::Value();
  }
  fs::path demo_dir() { return library_dir(p_) / "Demo"; }
  std::string last_text_;
};

TEST_F(ViewTest, NoCatalogueYetListsNoGamesAndWritesEveryKeyInOrder) {
  ::setenv("APPIMAGE", "", 1);
  // Both the load and the View run while APPIMAGE is set but empty, which is what the last check
  // of this test depends on.
  load();
  const json::Value v = view();
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(keys_in_order(last_text_), kViewKeys);
  EXPECT_EQ(v["games"], json::Value::array());
  EXPECT_EQ(v["environment"], "production");
  EXPECT_EQ(v["version"], p_.version);
  EXPECT_EQ(v["signedIn"], false);
  EXPECT_EQ(v["offline"], false);  // no refresh yet
  EXPECT_EQ(v["mac"], false);
  EXPECT_EQ(v["linux"], true);
  EXPECT_EQ(v["bandwidthLimit"], 0);
  EXPECT_EQ(v["autoUpdate"], true);
  EXPECT_EQ(v["lastGame"], nullptr);
  EXPECT_EQ(v["dataDir"], data_dir(p_).string());
  EXPECT_EQ(v["libraryDir"], library_dir(p_).string());
  EXPECT_EQ(v["busy"], nullptr);
  EXPECT_EQ(v["running"], nullptr);
  EXPECT_EQ(v["legacyLauncher"], false);
  EXPECT_EQ(v["closeQuits"], false);
  EXPECT_EQ(v["needsFolders"], true);
  EXPECT_EQ(v["appImage"], true);  // set, even to nothing
}

TEST_F(ViewTest, ANeverInstalledGame) {
  load();
  const json::Value v = view("refresh");
  EXPECT_EQ(v["offline"], false);  // fetched signed out, and that counts as fresh
  ASSERT_EQ(v["games"].size(), 1u);
  // The searched text "games":[ is 9 characters long, so the rest starts at the opening brace of
  // the first game. Below, the 8 characters of {"game": are skipped in the same way to reach the
  // inner object.
  const std::string games = last_text_.substr(last_text_.find("\"games\":[") + 9);
  EXPECT_EQ(keys_in_order(games), kGameViewKeys);
  EXPECT_EQ(keys_in_order(games.substr(8)), kGameKeys);  // after {"game":
  const json::Value& g = v["games"][0];
  EXPECT_EQ(g["game"]["id"], "demo");
  EXPECT_EQ(g["game"]["legacy"], nullptr);
  EXPECT_EQ(g["game"]["macos"], nullptr);
  EXPECT_EQ(g["channel"], "release");
  EXPECT_EQ(g["installDir"], demo_dir().string());
  EXPECT_EQ(g["customFolder"], false);
  EXPECT_EQ(g["installedBuild"], nullptr);
  EXPECT_EQ(g["installed"], false);
  EXPECT_EQ(g["onThisOs"], true);
  EXPECT_TRUE(g["freeBytes"].is_number_unsigned());  // measured where the folder would be
  EXPECT_EQ(g["canRollBack"], false);
  EXPECT_EQ(g["pinned"], false);
  EXPECT_EQ(g["lastPlayedAt"], nullptr);
  EXPECT_EQ(g["installedBytes"], 0);
  EXPECT_EQ(g["chunkCacheBytes"], 0);
  EXPECT_EQ(g["autoUpdate"], nullptr);
  EXPECT_EQ(g["updateHeld"], false);
  EXPECT_EQ(g["installedNotes"], nullptr);
  // Measuring the free space must not create the folder.
  EXPECT_FALSE(fs::exists(demo_dir()));
  // Building a View made no settings entry.
  std::lock_guard lock(state().app_lock);
  // The lock is needed because the settings are read directly here, not through a command.
  EXPECT_TRUE(state().app.settings.games.empty());
}

TEST_F(ViewTest, AnInstalledGameWhoseExecutableWasDeleted) {
  load();
  InstallIndex index;
  index.build = "1.0";
  index.manifest = content_.old_manifest();
  // The index is what gives the View its build number, so installedBuild is "1.0" although the
  // executable is missing.
  write_install_index(demo_dir(), index);
  for (const auto& [path, bytes] : content_.old_files()) {
    if (path != "bin/demo") write_atomic(demo_dir() / path, bytes);
  }
  // Five bytes in the chunk folder give a chunkCacheBytes of 5 below, counted apart from the
  // installed size.
  write_atomic(demo_dir() / ".launcher/chunks/ab" / std::string(64, 'a'), "12345");
  // An empty folder in this place is enough for canRollBack to be true.
  create_dirs(previous_dir(demo_dir()));

  json::Value g = view("refresh")["games"][0];
  EXPECT_EQ(g["installedBuild"], "1.0");
  EXPECT_EQ(g["installed"], false);
  uint64_t total = 0;
  // The sum includes bin/demo, which was not written: the size shown is that of the installed
  // build and not of the files present on disk.
  for (const auto& [path, bytes] : content_.old_files()) total += bytes.size();
  EXPECT_EQ(g["installedBytes"], total);
  EXPECT_EQ(g["chunkCacheBytes"], 5);
  EXPECT_EQ(g["canRollBack"], true);

  write_atomic(demo_dir() / "bin/demo", content_.old_files().at("bin/demo"));
  // No refresh is needed after the file returns, as a plain get_view notices it.
  g = view()["games"][0];
  EXPECT_EQ(g["installed"], true);
}

TEST_F(ViewTest, TheGameEntryAndTheSlotsShowInTheView) {
  load();
  view("refresh");
  {
    // The block ends before the View is asked for. get_view waits for this same lock, so holding
    // it any longer would block the test.
    std::lock_guard lock(state().app_lock);
    GameSettings& e = game_settings_entry(state().app.settings, "demo");
    e.install_dir = dir_ / "elsewhere";
    e.channel = "beta";
    e.pinned = true;
    e.last_played_at = 1767139200;
    e.auto_update = false;
    e.update_held = true;
    e.installed_notes = "Notes.";
    state().app.settings.last_game = "demo";
  }
  state().installing.set("demo");
  // No game in the list has this id; the View passes on what the slot holds.
  state().running_game->set("other");
  const json::Value v = view();
  EXPECT_EQ(v["lastGame"], "demo");
  EXPECT_EQ(v["busy"], "demo");
  EXPECT_EQ(v["running"], "other");
  const json::Value& g = v["games"][0];
  EXPECT_EQ(g["installDir"], (dir_ / "elsewhere").string());
  EXPECT_EQ(g["customFolder"], true);
  EXPECT_EQ(g["channel"], "beta");
  EXPECT_EQ(g["pinned"], true);
  EXPECT_EQ(g["lastPlayedAt"], 1767139200);
  EXPECT_EQ(g["autoUpdate"], false);
  EXPECT_EQ(g["updateHeld"], true);
  EXPECT_EQ(g["installedNotes"], "Notes.");
}

// An install records the folder it used, the default one too; only another folder is custom,
// however the recorded one is spelled. A game left in the library it was installed in, when the
// library has changed since, is in a folder of its own.
TEST_F(ViewTest, OnlyAFolderOtherThanTheDefaultIsCustom) {
  load();
  view("refresh");
  // The accepted spellings differ by a trailing slash, a doubled slash or a "." step and still
  // mean the default folder. "Demo 2" shares its opening characters with "Demo", so comparing by
  // prefix would take it for the default.
  const struct {
    std::optional<fs::path> recorded;
    bool custom;
  } cases[] = {
      {std::nullopt, false},
      {demo_dir(), false},
      {demo_dir().string() + "/", false},
      {library_dir(p_).string() + "//Demo", false},
      {library_dir(p_) / "." / "Demo", false},
      {dir_ / "elsewhere", true},
      {dir_ / "old library" / "Demo", true},
      {library_dir(p_) / "Demo 2", true},
  };
  for (const auto& c : cases) {
    {
      // Released at the end of this block, before view() sends the command that needs it.
      std::lock_guard lock(state().app_lock);
      game_settings_entry(state().app.settings, "demo").install_dir = c.recorded;
    }
    EXPECT_EQ(view()["games"][0]["customFolder"], c.custom)
        << (c.recorded ? c.recorded->string() : "(none)");
  }
}

TEST_F(ViewTest, OfflineWithACachedCatalogueThenBackOnline) {
  load();
  EXPECT_EQ(view("refresh")["offline"], false);  // the list is now cached
  // The host goes before the state, in the same order as in the harness's destructor.
  host_.reset();
  state_.reset();
  load();  // a new start, with the service unreachable
  // This changes the address held by the loaded state, so it has to follow load(), and it would be
  // lost with another load.
  unplug();
  json::Value v = view();
  // The flag tells how the latest refresh went. This state has made none yet, so it is not offline
  // even though the service is out of reach.
  EXPECT_EQ(v["offline"], false);
  EXPECT_EQ(v["games"].size(), 1u);  // from the cache
  v = view("refresh");
  EXPECT_EQ(v["offline"], true);
  EXPECT_EQ(v["games"][0]["game"]["id"], "demo");
  plug_back();
  // One successful refresh is enough to clear the flag again.
  EXPECT_EQ(view("refresh")["offline"], false);
}

TEST_F(ViewTest, OfflineWithoutAnyCatalogueStillAnswersAView) {
  load();
  unplug();
  // With no cached list to fall back on, the failed fetch still has to answer a View and not an
  // error; view() checks that.
  const json::Value v = view("refresh");
  EXPECT_EQ(v["offline"], true);
  EXPECT_EQ(v["games"], json::Value::array());
}

}  // namespace
}  // namespace kvr
