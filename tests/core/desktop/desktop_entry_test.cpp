/*
 * Checks the text of desktop entries and the shortcut files by reading them back as a desktop
 * would: GLib undoes the key file escapes, undouble_percent the percent signs and GLib's shell
 * parser the quoting, after which the command must equal the one that went in.
 * desktop-file-validate gives a second opinion on many of the files. The fixture points HOME and
 * the XDG variables into a temporary folder, and the tests then change single variables to steer
 * where folders, icons and the launcher command come from.
 */
#include "core/desktop/desktop_entry.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "tests/core/launch/scoped_env.hpp"

extern char** environ;

namespace kvr {
namespace {
namespace fs = std::filesystem;

// What a desktop reads from an entry: the key file's string, and Exec unquoted as the
// specification says (string escapes, then "%%", then the quoting rules).
struct ReadEntry {
  std::map<std::string, std::string> values;
  std::vector<std::string> exec;
};

// Turns each "%%" into "%" and leaves a single "%" alone, so "100%%/x %u" becomes "100%/x %u" and
// the field code survives for the caller to compare. The pair is consumed from the left: "%%%"
// gives "%%".
std::string undouble_percent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// The result holds plain copies, so the GLib memory is released before returning. Load and quoting
// errors are reported as non-fatal failures, and the caller then gets whatever could be read.
ReadEntry read_entry(const fs::path& file) {
  ReadEntry out;
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  EXPECT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &err))
      << (err ? err->message : "");
  if (err) g_error_free(err);
  gsize n = 0;
  gchar** keys = g_key_file_get_keys(kf, "Desktop Entry", &n, nullptr);
  // g_key_file_get_keys returns null when the group is missing, which the loop condition turns
  // into an empty result.
  for (gsize i = 0; keys && i < n; ++i) {
    gchar* v = g_key_file_get_string(kf, "Desktop Entry", keys[i], nullptr);
    out.values[keys[i]] = v ? v : "";
    g_free(v);
  }
  g_strfreev(keys);
  g_key_file_free(kf);
  // The order matters: g_key_file_get_string has already undone the string escapes, percent signs
  // come next and quotes last. When parsing fails, argc stays 0 and argv null, so the loop adds
  // nothing and g_strfreev accepts the null.
  if (out.values.count("Exec")) {
    gint argc = 0;
    gchar** argv = nullptr;
    std::string exec = undouble_percent(out.values["Exec"]);
    EXPECT_TRUE(g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) << exec;
    for (gint i = 0; i < argc; ++i) out.exec.emplace_back(argv[i]);
    g_strfreev(argv);
  }
  return out;
}

// desktop-file-validate's exit status for the file (no shell involved).
int validate(const fs::path& file) {
  // posix_spawnp takes an argv of writable char pointers, hence the local strings instead of
  // literals; both must outlive the spawn call.
  std::string prog = "desktop-file-validate", path = file.string();
  char* argv[] = {prog.data(), path.data(), nullptr};
  pid_t pid = 0;
  // A tool that cannot be started gives -1, as does one ended by a signal, so a test that expects
  // 0 fails instead of passing when the validator is not installed.
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own folder tree and environment. Nothing below home, data or entries exists
// until a test or the tested code creates it.
class DesktopEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/kvr-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // With XDG_CONFIG_HOME unset, the user-dirs.dirs file is looked up below home/.config, which
    // is where user_dirs() puts it. XDG_DATA_HOME keeps the icon and the applications folder
    // inside the temporary tree.
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("APPIMAGE");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(std::string_view name, const std::string& text) {
    fs::path file = root_ / "entries" / name;
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller reads the file or starts the validator on it.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  void user_dirs(std::string_view text) {
    fs::create_directories(root_ / "home/.config");
    std::ofstream(root_ / "home/.config/user-dirs.dirs") << text;
  }

  test::ScopedEnv env_;
  fs::path root_;
};

// Commands that a naive writer would break: quotes, shell characters, field codes, blanks.
const std::string kCommands[] = {
    "/opt/KVR/KVR-Launcher.AppImage",
    "/home/a \"quoted\" b/run",
    "/tmp/$HOME/`id`/x",
    "/tmp/100%/%u %f",
    "/tmp/back\\slash\\\\two",
    "/tmp/it's here",
    " /tmp/leading and trailing ",
};

TEST_F(DesktopEntryTest, LauncherEntryGivesTheExactCommandBackAndValidates) {
  for (const std::string& command : kCommands) {
    fs::path file =
        write("com.kaverinestudio.launcher.desktop",
              desktop_entry_text("KVR Launcher", "Play the games", command, "/icons/kvr.svg",
                                 "com.kaverinestudio.launcher", "kvr"));
    ReadEntry e = read_entry(file);
    // The command must come back as one argument whatever blanks or quotes it holds, with the %u
    // field code as a separate second argument.
    EXPECT_EQ(e.exec, (std::vector<std::string>{command, "%u"})) << command;
    EXPECT_EQ(e.values["Name"], "KVR Launcher");
    EXPECT_EQ(e.values["Comment"], "Play the games");
    EXPECT_EQ(e.values["Icon"], "/icons/kvr.svg");
    EXPECT_EQ(e.values["StartupWMClass"], "com.kaverinestudio.launcher");
    EXPECT_EQ(e.values["MimeType"], "x-scheme-handler/kvr;");
    EXPECT_EQ(e.values["Type"], "Application");
    EXPECT_EQ(e.values["Terminal"], "false");
    EXPECT_EQ(e.values["Categories"], "Game;");
    EXPECT_EQ(validate(file), 0) << command;
  }
}

TEST_F(DesktopEntryTest, LauncherEntryLinesInOrder) {
  // Pins the exact bytes. The command is quoted even when it has no special characters, and %u
  // stands outside the quotes so that it stays a field code.
  EXPECT_EQ(desktop_entry_text("N", "C", "/bin/kvr", "/i.svg", "w.c", "kvr"),
            "[Desktop Entry]\nType=Application\nName=N\nComment=C\nExec=\"/bin/kvr\" %u\n"
            "Icon=/i.svg\nTerminal=false\nCategories=Game;\nStartupWMClass=w.c\n"
            "MimeType=x-scheme-handler/kvr;\n");
  // An icon that is absent, empty or made of blanks leaves the whole line out instead of writing
  // an empty Icon key.
  for (const std::optional<std::string>& icon :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t ")}) {
    EXPECT_EQ(desktop_entry_text("N", "C", "/bin/kvr", icon, "w", "kvr").find("Icon="),
              std::string::npos);
  }
}

TEST_F(DesktopEntryTest, NamesKeepTheirTextAndCannotAddKeys) {
  // Key file readers drop blanks at the start of a value and treat a backslash as an escape, so
  // the writer has to escape both for these names to come back unchanged.
  const std::string names[] = {"R&D; Game", "back\\slash", "  spaced  ", "Ünïcode ✓"};
  for (const std::string& name : names) {
    fs::path file =
        write("n.desktop", desktop_entry_text(name, name, "/bin/kvr", std::nullopt, "w", "kvr"));
    ReadEntry e = read_entry(file);
    EXPECT_EQ(e.values["Name"], name);
    EXPECT_EQ(e.values["Comment"], name);
    EXPECT_EQ(validate(file), 0) << name;
  }
  // Each row spoils one field. A line break would end the value and let the rest be read as
  // another key, as with "Evil" followed by an Exec line; the byte 0xFF cannot occur in UTF-8; and
  // the scheme may be neither empty nor hold a semicolon or line break.
  const struct {
    std::string name, comment, command, window_class, scheme;
  } refused[] = {
      {"Evil\nExec=/bin/sh", "c", "/bin/kvr", "w", "kvr"},
      {"n", "c\rX=1", "/bin/kvr", "w", "kvr"},
      {"n", "c", "/bin/kvr\n", "w", "kvr"},
      {"n", "c", "/bin/\tkvr", "w", "kvr"},
      {"n", "c", "/bin/kvr", "w\n", "kvr"},
      {"bad \xff text", "c", "/bin/kvr", "w", "kvr"},
      {"n", "c", "/bin/kvr", "w", "kvr;\nExec=x"},
      {"n", "c", "/bin/kvr", "w", ""},
  };
  for (const auto& r : refused) {
    EXPECT_THROW(
        desktop_entry_text(r.name, r.comment, r.command, std::nullopt, r.window_class, r.scheme),
        Error)
        << r.name << r.comment << r.command;
  }
  // The icon path and the shortcut's name follow the same line break rule, and an id with a blank
  // is refused because it becomes part of the deep link.
  EXPECT_THROW(desktop_entry_text("n", "c", "/bin/kvr", "/i\n.svg", "w", "kvr"), Error);
  EXPECT_THROW(shortcut_entry_text("Evil\nX=1", "/bin/kvr", "g", std::nullopt), Error);
  EXPECT_THROW(shortcut_entry_text("n", "/bin/kvr", "g h", std::nullopt), Error);
}

TEST_F(DesktopEntryTest, ShortcutStartsTheLauncherWithTheGamesDeepLink) {
  // The folder "My Desktop" is not created here, so create_shortcut has to make it.
  user_dirs("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/My Desktop\"\n");
  for (const std::string& command : kCommands) {
    ::setenv("APPIMAGE", command.c_str(), 1);
    fs::path file = create_shortcut("Ashen & Oak: Remastered", "ashen-oak");
    // The file name is a cleaned form of the title, with "&" turned into "and" and ":" dropped,
    // while the Name key below keeps the title as given.
    EXPECT_EQ(file, root_ / "home/My Desktop/Ashen and Oak Remastered.desktop");
    ReadEntry e = read_entry(file);
    EXPECT_EQ(e.exec, (std::vector<std::string>{command, "kvr://game/ashen-oak"}));
    EXPECT_EQ(e.values["Name"], "Ashen & Oak: Remastered");
    EXPECT_EQ(e.values["Icon"], icon_file().string());
    EXPECT_EQ(validate(file), 0) << command;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(read_file(icon_file()), product_logo_svg());
  EXPECT_EQ(icon_file(),
            root_ / "data/icons/hicolor/scalable/apps/com.kaverinestudio.launcher.svg");
  // The same game again replaces its shortcut; a name without letters takes the id.
  EXPECT_EQ(create_shortcut("Ashen & Oak: Remastered", "ashen-oak"),
            root_ / "home/My Desktop/Ashen and Oak Remastered.desktop");
  EXPECT_EQ(create_shortcut("!!!", "bang"), root_ / "home/My Desktop/bang.desktop");
  size_t count = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(root_ / "home/My Desktop")) ++count;
  // Eight calls with the first title share one file and "bang" is the second. A temporary file
  // left behind in the folder would raise the count.
  EXPECT_EQ(count, 2u);
}

TEST_F(DesktopEntryTest, ShortcutWithoutAnIconWhenTheIconCannotBeWritten) {
  user_dirs("XDG_DESKTOP_DIR=\"" + (root_ / "desk").string() + "\"\n");
  std::ofstream(root_ / "data-file") << "x";
  ::setenv("XDG_DATA_HOME", (root_ / "data-file").c_str(), 1);  // a file: no folder below it
  ::setenv("APPIMAGE", "/opt/kvr.AppImage", 1);
  fs::path file = create_shortcut("Game", "g");
  ReadEntry e = read_entry(file);
  // Uses count because operator[] would insert an empty Icon and could not tell a missing key from
  // an empty one.
  EXPECT_EQ(e.values.count("Icon"), 0u);
  EXPECT_EQ(e.exec, (std::vector<std::string>{"/opt/kvr.AppImage", "kvr://game/g"}));
}

TEST_F(DesktopEntryTest, NoDesktopFolderIsRefusedAndWritesNothing) {
  // In order: no file, a file without the desktop key, a value without quotes, a relative path,
  // and a shell substitution, which is not run but refused.
  const std::optional<std::string> files[] = {
      std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "XDG_DESKTOP_DIR=$HOME/Desktop\n",
      "XDG_DESKTOP_DIR=\"Desktop\"\n", "XDG_DESKTOP_DIR=\"$(rm -rf x)/Desktop\"\n"};
  for (const auto& text : files) {
    // Clears the file of the previous round, so each text is judged alone.
    fs::remove_all(root_ / "home");
    if (text) user_dirs(*text);
    try {
      create_shortcut("Game", "g");
      // ADD_FAILURE does not leave the test, so the remaining texts still run after one is wrongly
      // accepted.
      ADD_FAILURE() << text.value_or("(no file)");
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "Couldn't find the desktop folder.");
    }
  }
  // The icon is written only once the desktop folder is known; a refused shortcut must not leave
  // it behind.
  EXPECT_FALSE(fs::exists(icon_file()));
}

TEST_F(DesktopEntryTest, ConfigFolderFromXdgConfigHomeOnlyWhenAbsolute) {
  fs::create_directories(root_ / "cfg");
  // Both config files exist and name different folders, so the answer shows which of them was
  // read. The relative value "cfg" is ignored and the file below home is used.
  std::ofstream(root_ / "cfg/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/FromXdg\"\n";
  user_dirs("XDG_DESKTOP_DIR=\"$HOME/FromHome\"\n");
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  EXPECT_EQ(desktop_folder(), root_ / "home/FromXdg");
  ::setenv("XDG_CONFIG_HOME", "cfg", 1);
  EXPECT_EQ(desktop_folder(), root_ / "home/FromHome");
}

TEST(UserDirsValue, ReadsOnlyAQuotedHomeOrAbsolutePath) {
  using namespace std::string_view_literals;
  const fs::path home = "/home/u";
  // The last usable line wins and a bad later line does not cancel an earlier good one: "/b"
  // followed by "relative" stays "/b". Only a whole ".." component can lead out of home, so "..x"
  // and "y.." are ordinary names. The rows with a NUL need the sv suffix, since a view made from a
  // plain literal would end at the NUL.
  const struct {
    std::string_view text;
    std::optional<fs::path> want;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", "/home/u/Desktop"},
      {"  XDG_DESKTOP_DIR = \"$HOME/Bureau\"  # comment", "/home/u/Bureau"},
      {"XDG_DESKTOP_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", "/home/u"},
      {"XDG_DESKTOP_DIR=\"/srv/desk top\"", "/srv/desk top"},
      {"XDG_DESKTOP_DIR=\"/a/\\\"q\\\"\"", "/a/\"q\""},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"/b\"", "/b"},
      {"XDG_DESKTOP_DIR=\"/b\"\nXDG_DESKTOP_DIR=\"relative\"", "/b"},
      {"# XDG_DESKTOP_DIR=\"/commented\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEX/a\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"${HOME}/a\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$XDG_DATA_HOME/a\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"~/Desktop\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"/unterminated", std::nullopt},
      // Out of home, or cut short by a NUL: as if the line were missing.
      {"XDG_DESKTOP_DIR=\"$HOME/../x\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/a/../../x\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/..\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"/b\"\nXDG_DESKTOP_DIR=\"$HOME/../x\"", "/b"},
      {"XDG_DESKTOP_DIR=\"$HOME/..x/y..\"", "/home/u/..x/y.."},
      {"XDG_DESKTOP_DIR=\"$HOME/a\0b\""sv, std::nullopt},
      {"XDG_DESKTOP_DIR=\"/a\0/b\""sv, std::nullopt},
      {"XDG_DESKTOP_DIRS=\"/other\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_dirs_value(c.text, "XDG_DESKTOP_DIR", home), c.want) << c.text;
  }
}

TEST_F(DesktopEntryTest, ApplicationsFolderFollowsTheDataHomeRule) {
  // An absolute XDG_DATA_HOME is used as it is; a relative or empty one counts as unset and gives
  // .local/share below HOME.
  EXPECT_EQ(applications_dir(), root_ / "data/applications");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(applications_dir(), root_ / "home/.local/share/applications");
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(applications_dir(), root_ / "home/.local/share/applications");
}

TEST_F(DesktopEntryTest, LauncherCommandIsTheAppImageElseTheExecutable) {
  ::setenv("APPIMAGE", "/opt/it's.AppImage", 1);
  EXPECT_EQ(launcher_command(), "/opt/it's.AppImage");
  ::setenv("APPIMAGE", "", 1);
  EXPECT_EQ(launcher_command(), "");  // an empty value means: no registration
  ::unsetenv("APPIMAGE");
  // /proc/self/exe links to the running program, here the test binary itself. An APPIMAGE that is
  // not valid UTF-8 is treated like an unset one and gives the same path.
  EXPECT_EQ(launcher_command(), fs::read_symlink("/proc/self/exe").string());
  ::setenv("APPIMAGE", "/opt/\xff.AppImage", 1);
  EXPECT_EQ(launcher_command(), fs::read_symlink("/proc/self/exe").string());
}

TEST_F(DesktopEntryTest, ShortcutOfAnEmptyAppImageStartsTheExecutable) {
  user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  ::setenv("APPIMAGE", "", 1);
  // Differs from launcher_command, which returns an empty string for this value: a shortcut needs
  // something to start, so it names the executable.
  ReadEntry e = read_entry(create_shortcut("Game", "g"));
  EXPECT_EQ(e.exec, (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                                              "kvr://game/g"}));
}

}  // namespace
}  // namespace kvr
