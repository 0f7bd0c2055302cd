/*
 * Checks where the launcher keeps its data, library and game folders, how the folders.json record
 * overrides the defaults, and how the data folder is moved. Folder lookups read the process
 * environment and the record on each call, so a test changes a variable or the file and simply
 * asks again. The record stays in the default data folder even when it names another one, and that
 * is how a moved folder is found again. FoldersTest gives each test a temp home, and
 * MoveDataFolderTest adds a filled data folder to it.
 */
#include "core/local/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/base/files.hpp"

namespace kvr {
namespace {

// SetUp clears exactly these and TearDown restores them; a test that sets another variable would
// leak it into later tests.
const char* const kVars[] = {"HOME", "XDG_DATA_HOME", "KVR_DATA_DIR", "KVR_GAME_DATA_DIR"};

std::string slurp(const fs::path& p) { return read_file(p); }

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A temp folder as home, the launcher's variables cleared, and a product of our own; the
// environment is put back afterwards.
class FoldersTest : public ::testing::Test {
 protected:
  // The old values are copied into strings before unsetenv, because the pointer from getenv need
  // not stay valid afterwards. home_ is only named here and not created, so tests start without a
  // data folder or record.
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      if (old) saved_[v] = old;
      ::unsetenv(v);
    }
    char tmpl[] = "/tmp/kvr-folders-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running with an empty root_.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    ::setenv("HOME", home_.c_str(), 1);
    p_ = product();
    p_.env_prefix = "KVR";
    p_.folders.data = "Launcher";
    p_.folders.library = "Games";
  }
  // A name missing from saved_ was unset before the test and is unset again, which differs from
  // setting it to empty.
  void TearDown() override {
    fs::remove_all(root_);
    for (const char* v : kVars) {
      auto it = saved_.find(v);
      if (it == saved_.end()) {
        ::unsetenv(v);
      } else {
        ::setenv(v, it->second.c_str(), 1);
      }
    }
  }

  // Built from home_ and not by asking data_dir(), so it is an independent expected value. It
  // holds while XDG_DATA_HOME is unset.
  fs::path default_data() const { return home_ / ".local/share/Launcher"; }
  fs::path record() const { return default_data() / "folders.json"; }

  // "@" stands for the temp root.
  std::string at(std::string_view s) const {
    std::string out(s);
    // Each round searches from the start again; it ends because the temp root's path contains no
    // "@". For example "@/xdg" becomes the root's path followed by "/xdg".
    for (size_t i; (i = out.find('@')) != std::string::npos;) out.replace(i, 1, root_.string());
    return out;
  }

  std::map<std::string, std::string> saved_;
  fs::path root_, home_;
  Product p_;
};

TEST_F(FoldersTest, DataAndLibraryResolution) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg, data_env;
    std::optional<std::string> record;  // text of folders.json in the default data folder
    std::string data, library, folders_file;
  };
  const std::string dflt = "@/home/.local/share/Launcher";
  // The order of precedence is KVR_DATA_DIR, then the record, then XDG_DATA_HOME or the home
  // folder. The library follows the data folder unless the record names it: with "@/env" set and
  // "/lib" recorded, the override takes the data folder and drops the recorded library too, giving
  // "@/env/Games". The record's own place moves with XDG_DATA_HOME but not with KVR_DATA_DIR. An
  // empty override is taken as it stands, so the library becomes the relative path "Games".
  const Case cases[] = {
      {"defaults under HOME", {}, {}, {}, dflt, dflt + "/Games", dflt + "/folders.json"},
      {"absolute XDG_DATA_HOME",
       "@/xdg",
       {},
       {},
       "@/xdg/Launcher",
       "@/xdg/Launcher/Games",
       "@/xdg/Launcher/folders.json"},
      {"relative XDG_DATA_HOME is ignored",
       "xdg",
       {},
       {},
       dflt,
       dflt + "/Games",
       dflt + "/folders.json"},
      {"empty XDG_DATA_HOME is ignored", "", {}, {}, dflt, dflt + "/Games", dflt + "/folders.json"},
      {"record names the data folder",
       {},
       {},
       R"({"DataDir": "/d"})",
       "/d",
       "/d/Games",
       dflt + "/folders.json"},
      {"record names the library",
       {},
       {},
       R"({"LibraryDir": "/lib"})",
       dflt,
       "/lib",
       dflt + "/folders.json"},
      {"record names both",
       {},
       {},
       R"({"LibraryDir": "/lib", "DataDir": "/d"})",
       "/d",
       "/lib",
       dflt + "/folders.json"},
      {"relative and non-text values count as absent",
       {},
       {},
       R"({"DataDir": "d", "LibraryDir": 5})",
       dflt,
       dflt + "/Games",
       dflt + "/folders.json"},
      {"empty text counts as absent",
       {},
       {},
       R"({"DataDir": ""})",
       dflt,
       dflt + "/Games",
       dflt + "/folders.json"},
      {"record not JSON", {}, {}, "{oops", dflt, dflt + "/Games", dflt + "/folders.json"},
      {"record an array", {}, {}, R"(["/d"])", dflt, dflt + "/Games", dflt + "/folders.json"},
      {"KVR_DATA_DIR wins over the record",
       {},
       "@/env",
       R"({"LibraryDir": "/lib", "DataDir": "/d"})",
       "@/env",
       "@/env/Games",
       dflt + "/folders.json"},
      {"KVR_DATA_DIR empty", {}, "", {}, "", "Games", dflt + "/folders.json"},
      {"KVR_DATA_DIR relative, unchanged",
       {},
       "rel/x",
       {},
       "rel/x",
       "rel/x/Games",
       dflt + "/folders.json"},
      {"KVR_DATA_DIR not UTF-8 counts as unset",
       {},
       "/bad\xFF",
       {},
       dflt,
       dflt + "/Games",
       dflt + "/folders.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the record of the case before, which would otherwise decide this one too.
    fs::remove_all(home_);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("KVR_DATA_DIR");
    // An empty string in the table still sets the variable; only an absent value leaves it unset.
    if (c.xdg) ::setenv("XDG_DATA_HOME", at(*c.xdg).c_str(), 1);
    if (c.data_env) ::setenv("KVR_DATA_DIR", at(*c.data_env).c_str(), 1);
    // Written below the home folder, so a case that also set XDG_DATA_HOME would not have its
    // record read. No case does both.
    if (c.record) put(record(), *c.record);
    EXPECT_EQ(data_dir(p_), fs::path(at(c.data)));
    EXPECT_EQ(library_dir(p_), fs::path(at(c.library)));
    EXPECT_EQ(folders_file_path(p_), fs::path(at(c.folders_file)));
    EXPECT_EQ(log_path(p_), fs::path(at(c.data)) / "launcher.log");
    EXPECT_EQ(catalogue_path(Environment::Production, p_),
              fs::path(at(c.data)) / "catalogue-production.json");
    EXPECT_EQ(catalogue_path(Environment::Staging, p_),
              fs::path(at(c.data)) / "catalogue-staging.json");
  }
}

TEST_F(FoldersTest, HomeFallsBackToThePasswordDatabase) {
  ::unsetenv("HOME");
  passwd* pw = ::getpwuid(::getuid());
  // The account's home differs between machines, so the expected value comes from the same
  // database. Without a usable entry the base is the current folder.
  fs::path base = pw && pw->pw_dir && *pw->pw_dir ? fs::path(pw->pw_dir) / ".local/share" : ".";
  EXPECT_EQ(data_dir(p_), base / "Launcher");
  EXPECT_EQ(folders_file_path(p_), base / "Launcher/folders.json");
  ::setenv("HOME", "", 1);  // empty counts as unset
  EXPECT_EQ(data_dir(p_), base / "Launcher");
}

// Each setenv adds to those before it, so every step shows the newer variable winning: home, then
// XDG_DATA_HOME, then KVR_GAME_DATA_DIR. The launcher's own data folder stays set throughout and
// must have no effect. An empty game-data override is used as it stands and leaves the relative
// path "DarkForest".
TEST_F(FoldersTest, GameDataFolderIgnoresTheLauncherDataFolder) {
  Game g;
  g.id = "df";
  g.folders.data = "DarkForest";
  ::setenv("KVR_DATA_DIR", "/launcher", 1);
  EXPECT_EQ(game_data_dir(g, p_), home_ / ".local/share/DarkForest");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(game_data_dir(g, p_), fs::path("/xdg/DarkForest"));
  ::setenv("KVR_GAME_DATA_DIR", "/games-data", 1);
  EXPECT_EQ(game_data_dir(g, p_), fs::path("/games-data/DarkForest"));
  ::setenv("KVR_GAME_DATA_DIR", "", 1);
  EXPECT_EQ(game_data_dir(g, p_), fs::path("DarkForest"));
}

TEST_F(FoldersTest, FolderNameForAndDefaultInstallFolder) {
  struct Case {
    std::string name, folder;
  };
  // An ampersand becomes the word "and" with spaces around it, so "A&B" gives "A and B". Runs of
  // spaces shrink to one and the ends are trimmed, but tabs are dropped and not turned into
  // spaces, which joins "Dark" and "Forest". Bytes outside ASCII go as well, leaving "ncd". Dots
  // and slashes are dropped, so a name such as "../../etc" cannot lead out of the library.
  const Case cases[] = {
      {"Foo & Bar: Remastered!", "Foo and Bar Remastered"},
      {"\xC3\x9Cn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9",
       "ncd"},
      {"  Dark\t\tForest   2  ", "DarkForest 2"},
      {"A&B", "A and B"},
      {"snake_case-name", "snake_case-name"},
      {"../../etc", "etc"},
      {"!?.,:;", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name_for(c.name), c.folder) << c.name;

  Game g;
  g.id = "df-2";
  g.name = "Dark Forest: 2";
  EXPECT_EQ(default_install_dir(g, p_), default_data() / "Games/Dark Forest 2");
  // Nothing of this name survives, so the id "df-2" is used; an empty folder name would make the
  // library itself the install folder.
  g.name = "!!!";
  EXPECT_EQ(default_install_dir(g, p_), default_data() / "Games/df-2");
}

TEST(FolderRecord, JsonStringField) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> path;
  };
  // A field counts only as a top-level string holding an absolute path. A nested key, an array or
  // broken JSON gives nothing, as does a path with a control character such as the escaped zero
  // byte or tab.
  const Case cases[] = {
      {R"({"DataDir": "/d"})", "DataDir", "/d"},
      {R"({"DataDir": "/d"})", "LibraryDir", {}},
      {R"({"DataDir": "d"})", "DataDir", {}},
      {R"({"DataDir": ""})", "DataDir", {}},
      {R"({"DataDir": null})", "DataDir", {}},
      {R"({"DataDir": ["/d"]})", "DataDir", {}},
      {R"({"x": {"DataDir": "/d"}})", "DataDir", {}},
      {R"(["DataDir", "/d"])", "DataDir", {}},
      {"", "DataDir", {}},
      {"{", "DataDir", {}},
      {R"({"DataDir": "/d\u0000x"})", "DataDir", {}},
      {R"({"DataDir": "/d\tx"})", "DataDir", {}},
  };
  for (const auto& c : cases) {
    auto got = json_string_field(c.text, c.key);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.path) << c.text;
  }
}

TEST(FolderRecord, UpdateWritesSortedPrettyJsonAndKeepsForeignKeys) {
  struct Case {
    const char* text;
    std::optional<std::string> library, data;
    const char* expected;
  };
  // Text that is not a JSON object is replaced by an empty one, so "[1, 2]" leaves no trace. Keys
  // are sorted at every level, which turns {"b": 2, "a": 1} into a before b, while arrays keep
  // their order. A relative or empty new value is skipped and does not erase the old one: given
  // "relative" and "", "/old" stays and no LibraryDir appears.
  const Case cases[] = {
      {"", "/l", "/d", "{\n  \"DataDir\": \"/d\",\n  \"LibraryDir\": \"/l\"\n}"},
      {"", {}, {}, "{}"},
      {"[1, 2]", {}, "/d", "{\n  \"DataDir\": \"/d\"\n}"},
      {"not json", {}, {}, "{}"},
      {R"({"Zed": [1, {"b": 2, "a": 1}], "Alpha": true, "DataDir": "/old"})",
       "/lib",
       {},
       "{\n  \"Alpha\": true,\n  \"DataDir\": \"/old\",\n  \"LibraryDir\": \"/lib\",\n"
       "  \"Zed\": [\n    1,\n    {\n      \"a\": 1,\n      \"b\": 2\n    }\n  ]\n}"},
      {R"({"DataDir": "/old"})", "relative", "", "{\n  \"DataDir\": \"/old\"\n}"},
      {R"({"DataDir": "/old"})", {}, "/new", "{\n  \"DataDir\": \"/new\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_folders_json(c.text, c.library, c.data), c.expected);
}

TEST_F(FoldersTest, StoreFolders) {
  try {
    // The data folder is valid here, but one bad value refuses the whole call, so no half-updated
    // record is written.
    store_folders(fs::path("rel"), fs::path("/d"), p_);
    FAIL() << "a relative library was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "choose a full path");
  }
  EXPECT_THROW(store_folders(std::nullopt, fs::path(""), p_), Error);
  EXPECT_FALSE(fs::exists(record()));

  store_folders(fs::path("/lib"), fs::path("/d"), p_);
  EXPECT_EQ(slurp(record()), "{\n  \"DataDir\": \"/d\",\n  \"LibraryDir\": \"/lib\"\n}");
  // The record stays in the default data folder although it now names another one.
  store_folders(fs::path("/lib2"), std::nullopt, p_);
  // An absent argument means "leave as it is": "/d" survives from the call before.
  EXPECT_EQ(slurp(record()), "{\n  \"DataDir\": \"/d\",\n  \"LibraryDir\": \"/lib2\"\n}");
  EXPECT_EQ(data_dir(p_), fs::path("/d"));
  EXPECT_EQ(library_dir(p_), fs::path("/lib2"));

  store_folders(std::nullopt, fs::path("/bad\xFFname"), p_);
  // JSON text has to be valid UTF-8, so the byte FF is stored as the replacement character U+FFFD,
  // the three bytes EF BF BD.
  EXPECT_EQ(json_string_field(slurp(record()), "DataDir"), fs::path("/bad\xEF\xBF\xBDname"));
}

TEST_F(FoldersTest, PlainAbsolutePathsAreWhatAFolderPickerGives) {
  struct Case {
    std::string text;
    bool plain;
  };
  // Dots are refused only as a whole component, so ".hidden" and "b..c" pass while "." and ".." do
  // not. The root, a trailing slash and a doubled slash are refused too. The explicit length of 7
  // keeps the zero byte inside the string, where a plain literal would end at "/ga".
  const Case cases[] = {
      {"/games", true},
      {"/games/Deep and Dark", true},
      {"/a/.hidden/b..c", true},
      {"/", false},
      {"", false},
      {"games", false},
      {"./games", false},
      {"/games/", false},
      {"//games", false},
      {"/games//x", false},
      {"/games/./x", false},
      {"/games/..", false},
      {"/games/../etc", false},
      {std::string("/ga\0mes", 7), false},
      {"/games\n/x", false},
      {"/games\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_absolute_path(c.text), c.plain) << c.text;
}

TEST_F(FoldersTest, AnInstallFolderIsNeverAKeptFolderNorHoldsOne) {
  // The library lies inside the data folder, which lies inside the home folder.
  const std::string data = default_data().string();
  struct Case {
    std::string dir;
    bool acceptable;
  };
  // A folder is refused when it is the home, data or library folder or holds one of them, since
  // files in it would be mixed with an install. Lying inside one is allowed, so data + "/Other"
  // passes although data does not. The path must also be plain: "/Games/./Demo" is refused
  // although "/Games/Demo" is accepted.
  const Case cases[] = {
      {"/games/Demo", true},
      {data + "/Games/Demo", true},
      {data + "/Other", true},
      {home_.string() + "/Games/Demo", true},
      {data + "/Games", false},
      {data, false},
      {home_.string() + "/.local", false},
      {home_.string(), false},
      {root_.string(), false},
      {"/tmp", false},  // holds the temp home
      {"/", false},
      {data + "/Games/./Demo", false},
      {"relative/Demo", false},
      {"/games/bad\xFFname", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptable_install_dir(c.dir, p_), c.acceptable) << c.dir;

  // The folders in force count, whatever their spelling.
  ::setenv("KVR_DATA_DIR", (root_.string() + "//elsewhere/").c_str(), 1);
  // The variable spells the folder with a doubled and a trailing slash, so a bare text comparison
  // would miss the match.
  EXPECT_FALSE(acceptable_install_dir(root_.string() + "/elsewhere", p_));
  EXPECT_FALSE(acceptable_install_dir(root_.string() + "/elsewhere/Games", p_));
  // The default data folder is no longer in force and holds none of the folders that are, so it
  // has become an ordinary folder.
  EXPECT_TRUE(acceptable_install_dir(data, p_));
}

class MoveDataFolderTest : public FoldersTest {
 protected:
  // The base SetUp has to run first, because default_data() is built from home_. The modes 0600
  // and 0640 are chosen to differ from what a newly created file usually gets, so a copy that lost
  // its mode shows. The file in "sub" checks that subfolders are left alone.
  void SetUp() override {
    FoldersTest::SetUp();
    old_ = default_data();
    put(old_ / "launcher-settings.json", "{}");
    put(old_ / "launcher.log", "[1] hello\n");
    put(old_ / "sign-in-production.token", "secret");
    ::chmod((old_ / "sign-in-production.token").c_str(), 0600);
    ::chmod((old_ / "launcher.log").c_str(), 0640);
    put(old_ / "sub/inner.txt", "stays");
  }
  fs::path old_;
};

TEST_F(MoveDataFolderTest, CopiesTopLevelFilesRecordsAndCleansUp) {
  fs::path target = root_ / "new/place";
  // Neither "new" nor "place" exists yet; the move has to create both.
  move_data_folder(target, p_);

  EXPECT_EQ(slurp(target / "launcher-settings.json"), "{}");
  EXPECT_EQ(slurp(target / "launcher.log"), "[1] hello\n");
  EXPECT_EQ(mode_of(target / "launcher.log"), 0640u);
  EXPECT_EQ(slurp(target / "sign-in-production.token"), "secret");
  EXPECT_EQ(mode_of(target / "sign-in-production.token"), 0600u);
  EXPECT_FALSE(fs::exists(target / "sub"));

  EXPECT_FALSE(fs::exists(old_ / "launcher-settings.json"));
  EXPECT_FALSE(fs::exists(old_ / "launcher.log"));
  EXPECT_FALSE(fs::exists(old_ / "sign-in-production.token"));
  EXPECT_EQ(slurp(old_ / "sub/inner.txt"), "stays");
  EXPECT_EQ(slurp(record()), "{\n  \"DataDir\": \"" + target.string() + "\"\n}");
  EXPECT_EQ(data_dir(p_), target);

  // Moving on from there: the record (in the default folder) is not copied along again.
  fs::path third = root_ / "third";
  // The source is now the folder named by the record, not old_, so the files leave target this
  // time.
  move_data_folder(third, p_);
  EXPECT_EQ(slurp(third / "launcher.log"), "[1] hello\n");
  EXPECT_FALSE(fs::exists(target / "launcher.log"));
  // It lies in the default folder, outside the source of this move, so the clean-up must not take
  // it; without it the new place would be forgotten.
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(data_dir(p_), third);
}

TEST_F(MoveDataFolderTest, TokenCopyIsPrivateEvenOverAWiderFile) {
  fs::path target = root_ / "new";
  // Overwriting an existing file keeps its mode, so a plain copy would leave the token readable to
  // others at 0644. The source is 0644 too, which shows that tokens get 0600 whatever the source
  // has, unlike the log that keeps its own mode.
  put(target / "sign-in-staging.token", "old");
  ::chmod((target / "sign-in-staging.token").c_str(), 0644);
  put(old_ / "sign-in-staging.token", "staging-secret");
  ::chmod((old_ / "sign-in-staging.token").c_str(), 0644);
  move_data_folder(target, p_);
  EXPECT_EQ(slurp(target / "sign-in-staging.token"), "staging-secret");
  EXPECT_EQ(mode_of(target / "sign-in-staging.token"), 0600u);
}

TEST_F(MoveDataFolderTest, SameFolderUnderAnotherSpellingChangesNothing) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(old_, root_ / "link");
  // Each spelling reaches the same folder through a slash, a ".." or a link. Taken for a different
  // place, the files would be copied onto themselves and then deleted as the old ones.
  const std::string spellings[] = {
      old_.string(),
      old_.string() + "/",
      old_.parent_path().string() + "//" + old_.filename().string(),
      (old_ / "sub/..").string(),
      (root_ / "link").string(),
      (root_ / "link/").string(),
  };
  for (const auto& s : spellings) {
    SCOPED_TRACE(s);
    move_data_folder(fs::path(s), p_);
    EXPECT_EQ(slurp(old_ / "launcher-settings.json"), "{}");
    EXPECT_EQ(slurp(old_ / "launcher.log"), "[1] hello\n");
    EXPECT_EQ(slurp(old_ / "sign-in-production.token"), "secret");
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(MoveDataFolderTest, FileWrittenDuringTheMoveSurvives) {
  fs::path target = root_ / "new";
  // The callback runs after the copying and before the old files are deleted. The log has grown
  // since its copy was made, and late.json was never copied, so deleting either would lose data.
  // The untouched settings file still goes.
  move_data_folder(target, p_, [&] {
    std::ofstream(old_ / "launcher.log", std::ios::app) << "[2] late line\n";
    put(old_ / "late.json", "late");
  });
  EXPECT_EQ(slurp(old_ / "launcher.log"), "[1] hello\n[2] late line\n");
  EXPECT_EQ(slurp(old_ / "late.json"), "late");
  EXPECT_FALSE(fs::exists(old_ / "launcher-settings.json"));
  EXPECT_EQ(data_dir(p_), target);
}

TEST_F(MoveDataFolderTest, RefusalsAndFailures) {
  try {
    move_data_folder("relative/place", p_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "choose a full path");
  }

  put(root_ / "file", "x");
  // A regular file stands where a parent folder is needed, so the target cannot be created.
  fs::path target = root_ / "file/new";
  try {
    move_data_folder(target, p_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "create " + target.string());
    EXPECT_TRUE(e.is<SystemError>());
  }
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(old_ / "launcher.log"));

  // A copy that cannot be written (a folder holds its name): nothing is recorded or removed.
  target = root_ / "blocked";
  // The folder is not empty, so it can be neither overwritten nor replaced by a file of that name.
  fs::create_directories(target / "launcher.log/inside");
  try {
    move_data_folder(target, p_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "copy " + (old_ / "launcher.log").string());
    EXPECT_TRUE(e.is<SystemError>());
  }
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(slurp(old_ / "launcher.log"), "[1] hello\n");
  // Even a file that may already have been copied stays, because deleting starts only once every
  // copy has succeeded.
  EXPECT_EQ(slurp(old_ / "launcher-settings.json"), "{}");
  EXPECT_EQ(data_dir(p_), old_);
}

TEST_F(MoveDataFolderTest, MissingOldFolderOnlyRecords) {
  // This also removes the folder that holds the record, so storing the new place has to create it
  // again.
  fs::remove_all(old_);
  fs::path target = root_ / "new";
  move_data_folder(target, p_);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(data_dir(p_), target);
}

}  // namespace
}  // namespace kvr
