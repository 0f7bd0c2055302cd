/*
 * Checks the commands that hand something to the desktop: open_site and open_url pass an address
 * to the browser, open_folder passes a path to the file opener. Each test starts the app with two
 * made-up games, sends a command and compares both the reply and the calls the desktop recorded. A
 * refusal has to show in both places, as an error sentence and as no new call. The data folder's
 * name holds a space, quotes and a dollar sign, so a path that went through a shell would not
 * arrive whole.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/base/files.hpp"
#include "core/local/folders.hpp"
#include "core/state/games.hpp"
#include "tests/app/commands/command_harness.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;

using test::Answer;
using test::error;
using test::value;

// Tests must call start_in before sending a command, since the constructor only sets the data
// folder.
class LinksCommands : public test::CommandHarness {
 protected:
  // A data folder whose path a shell would split or expand.
  LinksCommands() { ::setenv("KVRCMDTEST_DATA_DIR", (dir_ / "it's \"my\" $data").c_str(), 1); }

  // The first game has a site for each environment, two save folders and one link of each kind.
  // The second has no site and no save folders, which brings out the refusals and fallbacks.
  void start_in(Environment env) {
    App app = load_app(std::nullopt, p_);
    app.settings.environment = env;
    Game g;
    g.id = "g";
    g.name = "Ashen Oak";
    g.site = "https://ashen.example";
    g.site_staging = "https://staging.ashen.example";
    // Four kinds of link: a full address used as it is, a path added to the game's site, a path
    // with a slot for the slug, and a value that is not text.
    g.links = {{"store", "https://store.example/ashen"},
               {"support", "/support"},
               {"news", "/news/{slug}"},
               {"patchNotes", 12}};
    g.folders.data = "Ashen";
    g.folders.saves = {"Saves", "Backup"};
    Game bare;
    bare.id = "bare";
    bare.name = "Bare";
    bare.folders.data = "Bare";
    // A plain http address, which open_site refuses even though it comes from the catalogue.
    bare.links = {{"store", "http://store.example/bare"}};
    app.catalogue = Catalogue{};
    app.catalogue->games = {g, bare};
    start(std::move(app));
  }
  // The full history of opened addresses, oldest first. The tests compare its size before and
  // after a command.
  std::vector<json::Value> opened() const { return desktop_.calls_of("open_url"); }
};

TEST_F(LinksCommands, OpenSiteOpensTheCheckedAddress) {
  const auto P = Environment::Production, S = Environment::Staging;
  const std::string prod = product().environments.production.site;
  const std::string stag = product().environments.staging.site;
  const std::string unavailable = "That link isn't available.";
  // An unknown link name, or one whose value is not text, falls back to the root of the site:
  // "nothing" gives prod + "/". A slug goes in after "/news/" and may hold slashes, so
  // "2025/patch" gives "/news/2025/patch". "@evil.example" also lands in the path, which leaves
  // the host as ashen.example. A slug with a space is refused, and so is a path link of a game
  // without a site.
  const struct {
    Environment env;
    json::Value args;
    std::optional<std::string> url;  // none: refused with `refusal`
    std::string refusal = "";
  } cases[] = {
      {P, {{"link", "account"}}, prod + "/account"},
      {S, {{"link", "account"}}, stag + "/account"},
      {P, {{"link", "studio"}}, product().links.at("studio").get<std::string>()},
      {S, {{"link", "studio"}}, product().links.at("studio").get<std::string>()},
      {P, {{"link", "nothing"}}, prod + "/"},
      {P, {{"link", "store"}, {"game", "g"}}, "https://store.example/ashen"},
      {P, {{"link", "support"}, {"game", "g"}}, "https://ashen.example/support"},
      {S, {{"link", "support"}, {"game", "g"}}, "https://staging.ashen.example/support"},
      {P, {{"link", "patchNotes"}, {"game", "g"}}, "https://ashen.example/"},
      {P,
       {{"link", "news"}, {"game", "g"}, {"slug", "patch-2"}},
       "https://ashen.example/news/patch-2"},
      {P,
       {{"link", "news"}, {"game", "g"}, {"slug", "2025/patch"}},
       "https://ashen.example/news/2025/patch"},
      {P,
       {{"link", "news"}, {"game", "g"}, {"slug", "@evil.example"}},
       "https://ashen.example/news/@evil.example"},
      {P, {{"link", "news"}, {"game", "g"}, {"slug", "2025 patch"}}, std::nullopt, unavailable},
      {P, {{"link", "support"}, {"game", "bare"}}, std::nullopt, unavailable},
      {S, {{"link", "store"}, {"game", "bare"}}, std::nullopt, unavailable},
      {P, {{"link", "store"}, {"game", "nope"}}, std::nullopt, "That game isn't in your library."},
      {P, {{"game", "g"}}, std::nullopt, "command open_site missing required key link"},
  };
  for (const auto& c : cases) {
    // The environment is part of the app's settings, so each case starts the app anew.
    start_in(c.env);
    const size_t before = opened().size();
    Answer a = call("open_site", c.args);
    if (c.url) {
      EXPECT_EQ(a, value("null")) << c.args;
      ASSERT_EQ(opened().size(), before + 1) << c.args;
      EXPECT_EQ(opened().back(), *c.url) << c.args;
    } else {
      EXPECT_EQ(a, error(c.refusal)) << c.args;
      // A refused address must not reach the browser at all.
      EXPECT_EQ(opened().size(), before) << c.args;
    }
  }
}

TEST_F(LinksCommands, OpenUrlTakesOnlyHttpsAddresses) {
  start_in(Environment::Production);
  // The scheme is matched in lower case only, something must follow it, and a space or line break
  // anywhere refuses the address. A fragment such as "#v2" is kept.
  const struct {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://ashen.example/notes#v2", true}, {"http://ashen.example/", false},
      {"HTTPS://ashen.example/", false},        {"https://", false},
      {"https://ashen.example/a b", false},     {"file:///etc/passwd", false},
      {"https://x\n.example", false},
  };
  for (const auto& c : cases) {
    const size_t before = opened().size();
    EXPECT_EQ(call("open_url", {{"url", c.url}}),
              c.opened ? value("null") : error("That link isn't available."))
        << c.url;
    EXPECT_EQ(opened().size(), before + (c.opened ? 1 : 0)) << c.url;
  }
  // From here the browser itself fails. The addresses are acceptable, so both commands get past
  // the check and report the same sentence.
  desktop_.fail_open_url = true;
  EXPECT_EQ(call("open_url", {{"url", "https://ashen.example/"}}),
            error("Couldn't open your web browser."));
  EXPECT_EQ(call("open_site", {{"link", "account"}}), error("Couldn't open your web browser."));
}

TEST_F(LinksCommands, OpenFolderCreatesAndOpensTheFolderAsOneArgument) {
  start_in(Environment::Production);
  const Game g = find_game(state(), "g");
  const Game bare = find_game(state(), "bare");
  // "saves" opens the first save folder listed, here "Saves" and not "Backup". A game that lists
  // none gets its data folder instead.
  const struct {
    json::Value args;
    fs::path path;
  } cases[] = {
      {{{"which", "data"}}, data_dir(p_)},
      {{{"which", "library"}}, library_dir(p_)},
      {{{"which", "install"}, {"game", "g"}}, game_install_dir(state().app.settings, g, p_)},
      {{{"which", "saves"}, {"game", "g"}}, game_data_dir(g, p_) / "Saves"},
      {{{"which", "saves"}, {"game", "bare"}}, game_data_dir(bare, p_)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("open_folder", c.args), value("null")) << c.args;
    // The command creates the folder itself; nothing in this test makes it beforehand.
    EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
    // The path is one element of the argument list, so its space, quotes and dollar sign need no
    // escaping.
    EXPECT_EQ(desktop_.calls_of("spawn_detached").back(),
              (json::Value{"xdg-open", c.path.string()}));
  }
}

TEST_F(LinksCommands, OpenFolderLogsBeginsTheLogAndOpensTheFile) {
  start_in(Environment::Production);
  const fs::path log = log_path(p_);
  std::error_code ec;
  // Starting the app may already have begun a log. The error code keeps a file that is not there
  // from throwing.
  fs::remove(log, ec);
  EXPECT_EQ(call("open_folder", {{"which", "logs"}}), value("null"));
  EXPECT_EQ(desktop_.calls_of("spawn_detached").back(), (json::Value{"xdg-open", log.string()}));
  const std::string text = read_file(log);
  // Matched from the bracket on, so whatever precedes it on the line is left open.
  EXPECT_NE(text.find("] log opened\n"), std::string::npos) << text;
  // An existing log is left as it is.
  EXPECT_EQ(call("open_folder", {{"which", "logs"}}), value("null"));
  EXPECT_EQ(read_file(log), text);
}

TEST_F(LinksCommands, OpenFolderRefusals) {
  start_in(Environment::Production);
  // Folder names are matched exactly: "Library" with a capital is unknown, and "../data" is not
  // taken as a path. "saves" and "install" belong to a game, so without one the command asks
  // which.
  const struct {
    json::Value args;
    std::string text;
  } cases[] = {
      {{{"which", "Library"}}, "Unknown folder."},
      {{{"which", "../data"}}, "Unknown folder."},
      {{{"which", "saves"}}, "Which game?"},
      {{{"which", "install"}}, "Which game?"},
      {{{"which", "install"}, {"game", "nope"}}, "That game isn't in your library."},
      {json::Value::object(), "command open_folder missing required key which"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("open_folder", c.args), error(c.text)) << c.args;
  EXPECT_TRUE(desktop_.calls_of("spawn_detached").empty());
}

TEST_F(LinksCommands, AFolderThatCannotBeMadeGetsItsSentence) {
  // The data folder's place is taken by a file.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "it's \"my\" $data") << "x";
  start_in(Environment::Production);
  Answer a = call("open_folder", {{"which", "data"}});
  EXPECT_FALSE(a.ok);
  // ENOTDIR is the error for a file standing where a folder is needed. The expected sentence is
  // taken from user_message, so this test does not fix its wording.
  EXPECT_EQ(a.text, user_message(system_error(ENOTDIR)));
  EXPECT_TRUE(desktop_.calls_of("spawn_detached").empty());
}

// A shell whose file opener cannot be started.
class NoOpenerDesktop : public test::RecordingDesktop {
 public:
  // ENOENT is what starting a program that does not exist gives.
  void spawn_detached(const std::vector<std::string>&) override {
    throw system_error(ENOENT, "xdg-open");
  }
};

TEST_F(LinksCommands, AnOpenerThatCannotStartIsReported) {
  start_in(Environment::Production);
  NoOpenerDesktop desktop;
  // A second host on the fixture's state, differing only in its desktop, so the command goes
  // through dispatch_command directly instead of call().
  CommandHost host{state(), desktop, p_};
  std::promise<Answer> answer;
  dispatch_command(host, "open_folder", {{"which", "data"}},
                   Reply{[&](const std::string& v) { answer.set_value(value(v)); },
                         [&](const std::string& e) { answer.set_value(error(e)); }});
  // Exactly one of the two callbacks sets the promise. Waiting here also keeps the local host,
  // desktop and promise alive until the reply has come.
  EXPECT_EQ(answer.get_future().get(), error("Couldn't open the file manager."));
}

}  // namespace
}  // namespace kvr
