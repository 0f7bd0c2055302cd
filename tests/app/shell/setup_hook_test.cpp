/*
 * Checks that registering the launcher writes a desktop entry below XDG_DATA_HOME and makes it the
 * handler of kvr links through xdg-mime and update-desktop-database. Each test first prepares the
 * environment, because the command and the lookup of the tools depend on it, then calls
 * register_desktop_entry and inspects what is left on disk. The entry is expected as soon as that
 * call returns, whereas the tools run detached and their results are polled for.
 */
#include "app/shell/setup_hook.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/shell/gtk_desktop.hpp"
#include "core/base/files.hpp"
#include "core/desktop/desktop_entry.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/launch/scoped_env.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, just like an empty one.
std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a detached tool to have done its part.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  // One last look, for a condition that was met during the final sleep.
  return done();
}

// A user's data and configuration folders of the test's own, and stand-ins for the two desktop
// tools that record their arguments (or the real tools, left on PATH).
class DesktopRegistration : public ::testing::Test {
 protected:
  void use_recording_tools() {
    fs::create_directories(bin_);
    for (const char* tool : {"xdg-mime", "update-desktop-database"}) {
      const fs::path script = bin_ / tool;
      // Each argument goes on a line of its own, so "default a.desktop" is recorded as
      // "default\na.desktop\n". The redirection truncates, so the file holds the latest run only.
      std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / tool).string()
                            << ".args\"\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    env_.set("PATH", bin_.string() + ":" + std::getenv("PATH"));
  }
  std::string recorded(const char* tool) {
    const fs::path file = dir_ / (std::string(tool) + ".args");
    // The shell creates the file before printf fills it, so existence alone could yield empty
    // text.
    EXPECT_TRUE(eventually([&] { return fs::exists(file) && !slurp(file).empty(); })) << tool;
    return slurp(file);
  }
  fs::path entry_file() const {
    return dir_ / "data/applications" / (product().ids.bundle_identifier + ".desktop");
  }

  DesktopRegistration() {
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.unset("XDG_CURRENT_DESKTOP");  // xdg-mime's plain files, whatever desktop runs the tests
  }

  // Declared before bin_, whose initialiser uses it.
  testing::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  test::ScopedEnv env_;
  GtkDesktop desktop_;
};

TEST_F(DesktopRegistration, EmptyAppImageWritesNothing) {
  use_recording_tools();
  env_.set("APPIMAGE", "");
  register_desktop_entry(desktop_, launcher_command());
  // An absence cannot be polled for, so a tool started by mistake gets this long to leave its
  // file.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_FALSE(fs::exists(dir_ / "xdg-mime.args"));
  EXPECT_FALSE(fs::exists(dir_ / "update-desktop-database.args"));
}

TEST_F(DesktopRegistration, EntryStartsTheCommandExactlyAndTheToolsAreTold) {
  use_recording_tools();
  // Spaces, quotes, a dollar and a percent sign each need care in an Exec line; none may change
  // the path that is started.
  const std::string command = dir_.path().string() + "/My \"Games\"/$HOME/kvr 100%.AppImage";
  env_.set("APPIMAGE", command);
  register_desktop_entry(desktop_, launcher_command());

  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, entry_file().c_str(), G_KEY_FILE_NONE, nullptr));
  // The layers are undone in turn: GKeyFile resolves the key file's own escapes,
  // g_shell_parse_argv the quoting, and the loop below the doubled percent signs.
  gchar* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
  ASSERT_NE(exec, nullptr);
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  // Two arguments mean that the spaces in the path did not split it.
  ASSERT_EQ(argc, 2) << exec;
  std::string program = argv[0];
  // The search resumes after the percent sign just written, so "100%%" becomes "100%" and "%%%%"
  // becomes "%%" rather than "%".
  for (size_t at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) {
    program.replace(at, 2, "%");
  }
  EXPECT_EQ(program, command);
  EXPECT_STREQ(argv[1], "%u");
  gchar* mime = g_key_file_get_string(entry, "Desktop Entry", "MimeType", nullptr);
  EXPECT_STREQ(mime, "x-scheme-handler/kvr;");
  g_free(mime);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(entry);

  EXPECT_EQ(recorded("xdg-mime"),
            "default\n" + product().ids.bundle_identifier + ".desktop\nx-scheme-handler/kvr\n");
  EXPECT_EQ(recorded("update-desktop-database"), (dir_ / "data/applications").string() + "\n");
}

TEST_F(DesktopRegistration, MissingToolsAreNoFailure) {
  // This folder is never created, so neither tool can be found through PATH.
  env_.set("PATH", (dir_ / "nothing-here").string());
  env_.set("APPIMAGE", "/opt/kvr/launcher.AppImage");
  register_desktop_entry(desktop_, launcher_command());
  EXPECT_TRUE(fs::exists(entry_file()));
}

TEST_F(DesktopRegistration, RealToolsAcceptTheEntryAndNameItTheSchemeHandler) {
  env_.unset("APPIMAGE");  // the running executable's path
  register_desktop_entry(desktop_, launcher_command());
  ASSERT_TRUE(fs::exists(entry_file()));

  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  const std::string file = entry_file().string();
  gchar* validate[] = {const_cast<gchar*>("desktop-file-validate"),
                       const_cast<gchar*>(file.c_str()), nullptr};
  // False here means that the validator could not be started; its verdict on the entry is the exit
  // status checked next.
  ASSERT_TRUE(g_spawn_sync(nullptr, validate, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                           &err, &status, nullptr));
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out << err;
  g_free(out);
  g_free(err);

  const std::string expected = product().ids.bundle_identifier + ".desktop\n";
  // The query is repeated because the detached xdg-mime may not have stored the default yet. A
  // query that cannot run counts as not yet, and so shows up as a timeout.
  EXPECT_TRUE(eventually([&] {
    gchar* answer = nullptr;
    gchar* query[] = {const_cast<gchar*>("xdg-mime"), const_cast<gchar*>("query"),
                      const_cast<gchar*>("default"), const_cast<gchar*>("x-scheme-handler/kvr"),
                      nullptr};
    const bool ran = g_spawn_sync(nullptr, query, nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &answer, nullptr, nullptr, nullptr);
    const bool named = ran && answer && expected == answer;
    g_free(answer);
    return named;
  }));
}

}  // namespace
}  // namespace kvr
