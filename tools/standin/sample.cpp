#include "tools/standin/sample.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/self_update/feed.hpp"
#include "core/self_update/signature.hpp"
#include "tools/standin/content.hpp"

// POSIX leaves this declaration to the program; run() hands it on so that the child gets our
// environment.
extern char** environ;

namespace kvr::standin {

namespace {

using Json = nlohmann::ordered_json;

// Deterministic bytes, so the sample builds are the same on every machine.
class Bytes {
 public:
  // The generator is a xorshift, whose state would stay zero for good once it was zero; the + 1
  // keeps seed 0 from starting there.
  explicit Bytes(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Each call moves the state on, so what a file holds depends on how many bytes were drawn before
  // it.
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Half noise, half repeated text: some of it compresses, like real game data.
  std::string data(size_t size) {
    static constexpr std::string_view kText =
        "The ember trail winds through the ash woods; keep to the lantern posts. ";
    std::string out;
    out.reserve(size);
    // Each round tosses a bit for a block of 512 noise bytes or eight copies of the 72-byte text,
    // 576 bytes. The inner limits cut the last block short, so the result has exactly `size`
    // bytes.
    while (out.size() < size) {
      if ((next() & 1) == 0) {
        for (int i = 0; i < 512 && out.size() < size; ++i) out += char(next() & 0xff);
      } else {
        for (int i = 0; i < 8 && out.size() < size; ++i) {
          out.append(kText.substr(0, std::min(kText.size(), size - out.size())));
        }
      }
    }
    return out;
  }

 private:
  uint64_t s_;
};

// Makes missing parent folders first. The mode is set after the write, as an explicit step,
// because the scripts must be executable for a build to start.
void put(const fs::path& root, const std::string& rel, std::string_view bytes, bool exec = false) {
  fs::path p = root / rel;
  create_dirs(p.parent_path());
  write_atomic(p, bytes);
  if (exec) fs::permissions(p, fs::perms(0755));
}

// Runs a program with an argument vector (no shell); its standard output, the manifest hashes
// of make-build, is dropped, its errors go to ours.
void run(const std::vector<std::string>& argv) {
  // These pointers lead into `argv`, which must stay unchanged until the spawn returns. The cast
  // is needed only for the C signature.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list ends at a null pointer, as the call has no count.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the program must be given as a path. It returns its error
  // number instead of setting errno, hence `rc` in the message below.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw system_error(rc, fmt::format("start {}", argv[0]));
  int status = 0;
  // A signal can interrupt the wait while the child still runs; only then is it tried again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw system_error(errno, fmt::format("wait for {}", argv[0]));
  }
  // A non-zero exit and a death by signal both count as failure; the latter has no exit code and
  // is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw message_error(fmt::format("{} {} failed (status {})", argv[0],
                                    argv.size() > 1 ? argv[1] : "",
                                    WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
}

// base64_encode takes text, so the raw key bytes are viewed as characters, with the length passed
// along because a key may contain zero bytes.
std::string public_key_text(const Ed25519SigningKey& key) {
  auto pub = key.public_key();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

// The private key is on disk before the caller sees it, so later steps can name it by path or read
// it back.
Ed25519SigningKey new_key(const fs::path& path) {
  auto key = Ed25519SigningKey::generate();
  key.write_pem(path);
  return key;
}

// Builds the catalogue's record of one game, without `you`, which load_content refuses in a
// content folder. `prefix` and `key` must belong to the same game as the ones given to
// run_make_build, since the record states what its builds are signed and marked with.
Json game_record(const std::string& id, const std::string& name, int64_t sort,
                 const std::string& state, const std::string& prefix, const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& channels,
                 const std::vector<std::string>& linux_executables, const std::string& tagline) {
  std::string env_prefix;
  // The cast is needed because toupper is undefined for negative values, which a plain char may
  // hold. "ember" gives "EMBER".
  for (char c : prefix) env_prefix += char(std::toupper(static_cast<unsigned char>(c)));
  // Starts as an explicit array so that a game without channels gets [] and not null.
  Json ch = Json::array();
  for (const auto& [cid, label] : channels) ch.push_back({{"id", cid}, {"label", label}});
  // In these braces a list whose elements are all pairs beginning with a string becomes an object,
  // and other lists become arrays. Adding or dropping a brace can therefore change the kind of
  // value without an error.
  Json g = {{"id", id},
            {"state", state},
            {"sort", sort},
            {"name", name},
            {"studio", "Kaverine Studio"},
            {"tagline", tagline},
            {"site", "https://kaverine.example/games/" + id},
            {"links", {{"news", "/news/{slug}"}, {"support", "/support"}}},
            {"channels", ch},
            {"build", {{"executables", linux_executables}}},
            {"folders", {{"data", name}, {"defaultGame", "Game"}, {"saves", {"Saves"}}}},
            {"contract", {{"formatPrefix", prefix}, {"envPrefix", env_prefix}}},
            {"releasePublicKey", key},
            {"art", {{"cover", nullptr}}},
            {"text", {{"notes", {"A sample game of the local stand-in."}}}}};
  // A game without executables, such as one only announced, gets no `linux` member at all.
  if (!linux_executables.empty()) g["linux"] = {{"executables", linux_executables}};
  return g;
}

// Lays out the launcher's Linux feed offering the version of the product description `product`,
// so that a launcher of that version finds itself the latest. No AppImage is built here: the
// package beside it is a placeholder script that says so, signed like a real one with `key`.
void write_launcher_feed(const fs::path& content, const Ed25519SigningKey& key, const Json& product,
                         int port) {
  // at() throws when the member is missing, so a product description without a version or launcher
  // name stops the work here.
  const std::string version = product.at("version").get<std::string>();
  const std::string name = product.at("launcherName").get<std::string>();
  constexpr std::string_view kFile = "KVR-Launcher.AppImage";
  // The feed states the size and signature of exactly these bytes, so the file and the feed must
  // come from this one string.
  const std::string package = fmt::format(
      "#!/bin/sh\necho '{} {}: a placeholder package of the stand-in. Lay a real AppImage "
      "signed with kvr-devtool sign-update in its place.' >&2\nexit 1\n",
      name, version);
  const fs::path folder = launcher_folder(content) / "linux";
  create_dirs(folder);
  write_atomic(folder / kFile, package);
  // The version and file name go into the signing call as well as into the feed, so changing
  // either one later means signing again.
  UpdateFeed feed{
      version,
      "The version the development build carries.",
      {{std::string(kUpdateTarget),
        {fmt::format("http://127.0.0.1:{}/kvr-launcher/linux/{}", port, kFile), package.size(),
         sign_package(key, update_key_of(key).id, package, version, kFile, false)}}}};
  write_atomic(folder / "latest.json", json::write_pretty(feed) + "\n");
}

}  // namespace

// Runs one make-build. The arguments are positional, so their order is the tool's interface.
// Without a `previous` folder the option is left out and `previous_build` is ignored.
void run_make_build(const fs::path& devtool, const fs::path& source, const std::string& build,
                    const std::string& format_prefix, const fs::path& key, const fs::path& out,
                    const fs::path& previous, const std::string& previous_build) {
  std::vector<std::string> argv = {devtool.string(), "make-build", source.string(), build,
                                   format_prefix,    key.string(), out.string()};
  if (!previous.empty()) argv.insert(argv.end(), {"--previous", previous.string(), previous_build});
  run(argv);
}

// Replaces any secret already there, so tokens signed with the old one no longer match.
void write_token_secret(const fs::path& content) {
  fs::path path = token_secret_path(content);
  create_dirs(path.parent_path());
  std::string text = base64url_encode(random_bytes(32)) + "\n";
  // The mode lets only the owner read the file from the moment it is created, with no gap before a
  // later chmod. It applies only to a new file; an existing one keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw system_error(errno, fmt::format("create {}", path.string()));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) throw system_error(err, fmt::format("write {}", path.string()));
}

// Shared by the step that makes the key and the one that reads it back for the product
// description, so both agree on the place.
fs::path updater_key_path(const fs::path& content) {
  return content / "keys" / "launcher-update.pem";
}

// Changes only the members named below and passes the rest of the production text through. An
// empty `updater_key` leaves the updater key of that text in place; text that is not JSON throws
// from parse.
std::string development_product(const std::string& production_text, int port, int staging_port,
                                const std::string& production_key, const std::string& staging_key,
                                const std::string& updater_key) {
  Json p = Json::parse(production_text);
  if (!updater_key.empty()) p["updaterPublicKey"] = updater_key;
  auto point = [](Json& env, int port, const std::string& key) {
    std::string base = fmt::format("http://127.0.0.1:{}", port);
    env["site"] = base;
    env["api"] = base;
    env["cataloguePublicKey"] = key;
    env["updateFeed"] = base + "/kvr-launcher/latest.json";
    env["updateFeedMacos"] = base + "/kvr-launcher/macos/latest.json";
    env["updateFeedLinux"] = base + "/kvr-launcher/linux/latest.json";
    // Removed so that the development description carries no publishing settings of the real
    // environment.
    env.erase("publish");
  };
  point(p["environments"]["production"], port, production_key);
  point(p["environments"]["staging"], staging_port, staging_key);
  // The ordered JSON type keeps members in order: an existing comment is replaced where it stands,
  // a new one goes to the end.
  p["$comment"] =
      "DEVELOPMENT ONLY. Made by kvr-standin init: the endpoints of the local stand-in on "
      "127.0.0.1 and its freshly generated development catalogue keys. Never ship it.";
  return p.dump(2) + "\n";
}

// The folder must be missing or empty, and keys go into it first. A run that fails after that
// leaves a folder the next run refuses, so it has to be removed before trying again.
void make_sample_content(SampleOptions o) {
  std::error_code ec;
  if (fs::exists(o.folder, ec) && !fs::is_empty(o.folder, ec)) {
    throw message_error(fmt::format("{} is not empty; choose a new folder", o.folder.string()));
  }
  fs::path keys = o.folder / "keys";
  create_dirs(keys);
  // Closed to other users before the first key is written into it.
  fs::permissions(keys, fs::perms(0700));
  // The catalogue keys are needed only as files; write_development_product reads them back by
  // path. The release keys below are also kept in variables, for the game records.
  new_key(catalogue_key_path(o.folder, Environment::Production));
  new_key(catalogue_key_path(o.folder, Environment::Staging));
  write_token_secret(o.folder);
  auto ember_key = new_key(keys / "ember-trail-release.pem");
  auto hello_key = new_key(keys / "pocket-hello-release.pem");
  auto vornhale_key = new_key(keys / "vornhale-release.pem");
  auto ostreval_key = new_key(keys / "ostreval-release.pem");

  // Game files, each build in a source folder of its own.
  fs::path src = o.folder / "sources";
  // One generator serves all the files in sequence. Inserting a draw, or changing a size, changes
  // the bytes of every file drawn after it.
  Bytes rng(2026);
  // 3 MiB, and 1 MiB for the music.
  std::string world = rng.data(3 << 20);
  std::string music = rng.data(1 << 20);
  fs::path e100 = src / "ember-trail" / "1.0.0", e101 = src / "ember-trail" / "1.0.1";
  put(e100, "bin/ember-trail", "#!/bin/sh\necho \"Ember Trail 1.0.0\"\n", true);
  put(e100, "data/world.pak", world);
  put(e100, "data/music.pak", music);
  put(e100, "README.txt", "Ember Trail 1.0.0\n");
  // 1.0.1 changes a little of the large file (a patch pays off), one file and adds one.
  std::string world2 = world;
  // Flips one bit in each of 4096 bytes starting at 1 MiB, offsets 1048576 to 1052671, so the size
  // stays the same and the rest of the 3 MiB is untouched.
  for (size_t i = 0; i < 4096; ++i) world2[(1 << 20) + i] = char(world2[(1 << 20) + i] ^ 0x20);
  put(e101, "bin/ember-trail", "#!/bin/sh\necho \"Ember Trail 1.0.1\"\n", true);
  put(e101, "data/world.pak", world2);
  // The same bytes as in 1.0.0, so an update has a large file that need not change.
  put(e101, "data/music.pak", music);
  put(e101, "data/lanterns.pak", rng.data(200 << 10));
  put(e101, "README.txt", "Ember Trail 1.0.1: the lantern posts are lit.\n");

  fs::path h100 = src / "pocket-hello" / "1.0.0";
  // The script splits each line at its first "=", so a value that itself holds "=" is kept whole
  // when its length is counted.
  put(h100, "bin/pocket-hello",
      "#!/bin/sh\n"
      "# Prints what the launcher handed over and exits. Values of variables whose name holds\n"
      "# TOKEN are not printed, only their length.\n"
      "echo \"Pocket Hello 1.0.0\"\n"
      "echo \"folder: $(pwd)\"\n"
      "for arg in \"$@\"; do echo \"argument: $arg\"; done\n"
      "env | sort | while IFS= read -r line; do\n"
      "  name=${line%%=*}\n"
      "  case $name in\n"
      "    *TOKEN*) value=${line#*=}; echo \"$name=(hidden, ${#value} characters)\" ;;\n"
      "    *) echo \"$line\" ;;\n"
      "  esac\n"
      "done\n"
      "exit 0\n",
      true);
  put(h100, "data/greeting.txt", "Hello from the stand-in.\n");

  // The studio's first game, which the older launcher installed; and the Arena game, whose
  // parts come from the content host and whose beta needs a launcher that does not exist yet.
  fs::path v100 = src / "vornhale" / "1.0.0";
  put(v100, "bin/vornhale", "#!/bin/sh\necho \"Vornhale 1.0.0\"\n", true);
  put(v100, "data/realm.pak", rng.data(64 << 10));
  fs::path o100 = src / "ostreval" / "1.0.0", o110 = src / "ostreval" / "1.1.0";
  put(o100, "bin/ostreval", "#!/bin/sh\necho \"Ostreval 1.0.0\"\n", true);
  put(o100, "data/arena.pak", rng.data(96 << 10));
  // The second build draws new bytes for the arena file, so its noise differs from that of 1.0.0.
  put(o110, "bin/ostreval", "#!/bin/sh\necho \"Ostreval 1.1.0\"\n", true);
  put(o110, "data/arena.pak", rng.data(96 << 10));
  // The key file and prefix here must match the game's record further down. Builds of one game
  // share an output folder, where each adds a manifest of its own.
  run_make_build(o.devtool, v100, "1.0.0", "vornhale", keys / "vornhale-release.pem",
                 game_folder(o.folder, "vornhale"));
  run_make_build(o.devtool, o100, "1.0.0", "ostreval", keys / "ostreval-release.pem",
                 game_folder(o.folder, "ostreval"));
  run_make_build(o.devtool, o110, "1.1.0", "ostreval", keys / "ostreval-release.pem",
                 game_folder(o.folder, "ostreval"));
  // What the older launcher left in Vornhale's data folder: its settings file and the install
  // in the default game folder. Point KVR_GAME_DATA_DIR at legacy/ to see the take-over.
  fs::path old_data = o.folder / "legacy" / "Vornhale";
  // The file name must be the one given as `settingsFile` in Vornhale's record below, and the
  // folder name the record's data folder.
  put(old_data, "launcher-settings.json",
      R"({"channel": "release", "installed_build": "1.0.0", "installed_channel": "release"})"
      "\n");
  // Copies the source files and not the build output, as an installed game is plain files.
  for (const auto& entry : fs::recursive_directory_iterator(v100)) {
    if (!entry.is_regular_file()) continue;
    // generic_string writes "/" between the parts, which the test for "bin/" relies on. The
    // execute bit is set anew because put() does not take over the source's mode.
    std::string rel = fs::relative(entry.path(), v100).generic_string();
    put(old_data / "Game", rel, read_file(entry.path()), rel.starts_with("bin/"));
  }
  // The launcher's feed offers the version it carries (kvr-devtool sign-update with this key
  // lays a newer one over it).
  write_launcher_feed(o.folder, new_key(updater_key_path(o.folder)),
                      Json::parse(read_file(o.product)), o.port);

  run_make_build(o.devtool, e100, "1.0.0", "ember", keys / "ember-trail-release.pem",
                 game_folder(o.folder, "ember-trail"));
  // Names the 1.0.0 sources as the previous build, so that a patch from 1.0.0 can be made; the
  // other builds are made without one.
  run_make_build(o.devtool, e101, "1.0.1", "ember", keys / "ember-trail-release.pem",
                 game_folder(o.folder, "ember-trail"), e100, "1.0.0");
  run_make_build(o.devtool, h100, "1.0.0", "pocket", keys / "pocket-hello-release.pem",
                 game_folder(o.folder, "pocket-hello"));

  // The channel ids here are the ones used by `offers` in standin.json below. load_content
  // compares offers with the builds only, not with this list, so keep the two in step by hand.
  Json ember = game_record("ember-trail", "Ember Trail", 1, "released", "ember",
                           public_key_text(ember_key), {{"release", "Release"}, {"beta", "Beta"}},
                           {"bin/ember-trail"}, "Follow the lanterns through the ash woods.");
  Json hello = game_record("pocket-hello", "Pocket Hello", 2, "released", "pocket",
                           public_key_text(hello_key), {{"release", "Release"}},
                           {"bin/pocket-hello"}, "A tiny program that says hello and exits.");
  // Added by hand, as game_record knows only what the sample games share. The braces are literal
  // text in the record, not a format of this program.
  hello["build"]["passDataDirArg"] = "--data={dataDir}";
  // The private half of this key is dropped at once, so no build can later be signed for it; the
  // game has none and the record still carries a key.
  Json starfall =
      game_record("starfall", "Starfall", 3, "coming_soon", "starfall",
                  public_key_text(Ed25519SigningKey::generate()), {}, {}, "Coming soon.");
  starfall["text"]["comingSoon"] = "Starfall arrives next year.";
  // Sort value 0 is the lowest of the sample games.
  Json vornhale =
      game_record("vornhale", "Vornhale", 0, "released", "vornhale", public_key_text(vornhale_key),
                  {{"release", "Release"}, {"test", "Public test"}}, {"bin/vornhale"},
                  "The realm the older launcher knew.");
  vornhale["legacy"] = {{"settingsFile", "launcher-settings.json"}};
  Json ostreval =
      game_record("ostreval", "Ostreval", 4, "released", "ostreval", public_key_text(ostreval_key),
                  {{"release", "Release"}, {"beta", "Beta"}}, {"bin/ostreval"},
                  "Duels in the Arena, ranked and open.");

  // The Arena: one season, looks for badges and titles, both modes.
  auto entry = [](int rank, const char* name, int rating, int wins, int losses, int draws,
                  const char* badge, const char* title) {
    Json e = {{"rank", rank}, {"name", name},     {"rating", rating},
              {"wins", wins}, {"losses", losses}, {"draws", draws}};
    if (badge) e["badge"] = badge;
    if (title) e["title"] = title;
    return e;
  };
  Json ranked = Json::array(), open = Json::array();
  const char* names[] = {"Ashwalker", "Lampwright", "Dev Player", "Moth", "Cinder", "Wren"};
  // Wins and rating fall with the rank while losses rise. For i = 0: rank 1, 2400, 30 wins, 4
  // losses, 0 draws, with the champion badge and the title. For i = 2: rank 3, 2250, 24 wins, 6
  // losses, 0 draws, veteran. From i = 3 on there is no badge. The third name is the display name
  // of the `dev` account.
  for (int i = 0; i < 6; ++i) {
    ranked.push_back(entry(i + 1, names[i], 2400 - 75 * i, 30 - 3 * i, 4 + i, i % 2,
                           i == 0 ? "champion" : (i < 3 ? "veteran" : nullptr),
                           i == 0 ? "title-first" : nullptr));
  }
  open.push_back(entry(1, "Wren", 1650, 12, 3, 1, "veteran", nullptr));
  open.push_back(entry(2, "Moth", 1600, 10, 5, 0, nullptr, nullptr));
  // The keys under `looks` must match the badge and title names used in the entries above. The
  // season's end is given in days, which season_at resolves when it is asked.
  Json board = {
      {"needsToken", true},
      {"season", {{"name", "Season of Embers"}, {"endsInDays", 30}}},
      {"looks",
       {{"champion",
         {{"name", "Champion"}, {"shape", "crown"}, {"fill", "#E8B04B"}, {"edge", "#5A3B00"}}},
        {"veteran",
         {{"name", "Veteran"}, {"shape", "shield"}, {"fill", "#6C8EBF"}, {"edge", "#FFFFFF"}}},
        {"title-first",
         {{"name", "First Flame"}, {"shape", "star"}, {"fill", "#D9534F"}, {"edge", "#FFFFFF"}}}}},
      {"modes", {{"ranked", ranked}, {"open", open}}}};

  // Member names must match the Record fields in content.hpp. The guest's empty `channels` list
  // differs from a missing one: it allows no channel at all, while the other accounts get what the
  // game grants. Starfall leaves out builds and offers, which then stay empty.
  Json standin = {
      {"accounts",
       {{{"id", "dev"},
         {"email", "dev@kaverine.example"},
         {"displayName", "Dev Player"},
         {"verified", true}},
        {{"id", "tester"},
         {"email", "tester@kaverine.example"},
         {"displayName", nullptr},
         {"verified", false}},
        {{"id", "guest"},
         {"email", "guest@kaverine.example"},
         {"displayName", "Guest"},
         {"verified", true},
         {"channels", Json::array()}}}},
      {"games",
       {{{"game", ember},
         {"builds",
          {{{"name", "1.0.0"}, {"notes", "First release."}},
           {{"name", "1.0.1"}, {"notes", "The lantern posts are lit."}, {"minLauncher", "1.0.0"}}}},
         {"offers", {{"release", "1.0.0"}, {"beta", "1.0.1"}}},
         {"grade", "owner"}},
        {{"game", hello},
         {"builds", {{{"name", "1.0.0"}}}},
         {"offers", {{"release", "1.0.0"}}},
         {"grade", "owner"}},
        {{"game", starfall}, {"grade", "none"}},
        {{"game", vornhale},
         {"builds", {{{"name", "1.0.0"}, {"notes", "The realm, as it was."}}}},
         {"offers", {{"release", "1.0.0"}}},  // "test" has no build yet
         {"grade", "owner"}},
        {{"game", ostreval},
         {"builds",
          {{{"name", "1.0.0"}, {"notes", "The Arena opens."}, {"partsElsewhere", true}},
           {{"name", "1.1.0"},
            {"notes", "Needs a launcher from the future."},
            {"minLauncher", "99.0.0"}}}},
         {"offers", {{"release", "1.0.0"}, {"beta", "1.1.0"}}},
         {"grade", "owner"}}}},
      {"posts",
       // Days before the day the stand-in answers, so the news stays recent.
       {{{"id", "p5"},
         {"slug", "arena-season-embers"},
         {"title", "The Season of Embers begins"},
         {"summary", "Ranked and open boards are live."},
         {"publishedDaysAgo", 1},
         {"kind", "devlog"},
         {"game", "ostreval"}},
        {{"id", "p4"},
         {"slug", "hello-devlog"},
         {"title", "Pocket Hello says hello"},
         {"summary", nullptr},
         {"publishedDaysAgo", 2},
         {"kind", "devlog"},
         {"game", "pocket-hello"}},
        {{"id", "p3"},
         {"slug", "lanterns-lit"},
         {"title", "The lanterns are lit"},
         {"summary", "Ember Trail 1.0.1 is on the beta channel."},
         {"publishedDaysAgo", 3},
         {"kind", "devlog"},
         {"game", "ember-trail"}},
        {{"id", "p2"},
         {"slug", "starfall-announced"},
         {"title", "Starfall announced"},
         {"summary", nullptr},
         {"publishedDaysAgo", 5},
         {"kind", "news"}},
        {{"id", "p1"},
         {"slug", "hello-launcher"},
         {"title", "A launcher of our own"},
         {"summary", "Every Kaverine Studio game, in one place."},
         {"publishedDaysAgo", 8},
         {"kind", "news"}}}},
      {"leaderboards", {{"ostreval", board}}}};
  write_atomic(o.folder / "standin.json", standin.dump(2) + "\n");
  // Possible only now, as the check looks for the manifest of each listed build. The result is not
  // used; a mistake in the sample data above stops init here and not at the first serve.
  load_content(o.folder);  // what we wrote must read back

  write_development_product(o.folder, o.product, o.port, o.staging_port);
}

// Takes the keys from the folder and not from the caller, so it can run long after init and for
// other ports. It rewrites product.json alone, starting each time from the production text and not
// from its own last result.
void write_development_product(const fs::path& content, const fs::path& production, int port,
                               int staging_port) {
  // Reads the private key file but passes on only the public half, which is what the description
  // may carry.
  auto key_text = [&](Environment env) {
    return public_key_text(Ed25519SigningKey::read_pem(catalogue_key_path(content, env)));
  };
  auto updater_key = Ed25519SigningKey::read_pem(updater_key_path(content));
  write_atomic(content / "product.json",
               development_product(
                   read_file(production), port, staging_port, key_text(Environment::Production),
                   key_text(Environment::Staging), format_update_key(update_key_of(updater_key))));
}

}  // namespace kvr::standin
