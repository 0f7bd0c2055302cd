/*
 * Deletes files through the launcher's removal functions and checks both what vanishes and which
 * neighbours survive. The files lie in the temp root of a ScriptGame, whose product and
 * environment variables steer the functions there instead of to the user's own folders. The
 * fixture restores the variables when it is destroyed, but not the process's current folder, so a
 * test that changes that must put it back itself.
 */
#include "core/launch/removal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/error.hpp"
#include "core/desktop/desktop_entry.hpp"
#include "core/local/folders.hpp"
#include "tests/core/launch/script_game.hpp"

namespace kvr {
namespace {
namespace fs = std::filesystem;

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The first bytes of an ELF file with the AppImage mark of the given type.
std::string appimage_head(char type) {
  // The literals are split because E and A are hex digits and would otherwise be read as part of
  // the escape before them. The length of 10 is given because the zero byte at offset 7 would end
  // a plain C string. The type byte thus lands at offset 10, right after "AI".
  return std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00"
             "AI",
             10) +
         type + std::string(32, '\0');
}

class RemovalTest : public ::testing::Test {
 protected:
  // Must match the folder ScriptGame puts in KVRLAUNCHTEST_DATA_DIR, or the files placed here are
  // not the ones the removal looks at.
  fs::path data() const { return s_.root() / "data"; }
  test::ScriptGame s_;
};

TEST_F(RemovalTest, OnlyAnAbsoluteRegularFileWithTheMarkIsTheAppImage) {
  const fs::path image = s_.root() / "it's here" / "KVR.AppImage";
  put(image, appimage_head(2));
  put(s_.root() / "type1.AppImage", appimage_head(1));
  // 44 bytes, with zeros where the mark would be, so it is refused for the missing mark and not
  // for its length.
  put(s_.root() / "plain-elf", std::string("\x7f"
                                           "ELF",
                                           4) +
                                   std::string(40, '\0'));
  // Ends after 4 bytes, before offset 8 where the mark begins.
  put(s_.root() / "short",
      "\x7f"
      "ELF");
  // The link leads to a valid image, so a refusal can come only from its being a link.
  fs::create_symlink(image, s_.root() / "link.AppImage");
  fs::create_directories(s_.root() / "folder.AppImage");
  // A relative value is refused even where it would name the image.
  const fs::path cwd = fs::current_path();
  fs::current_path(s_.root());
  const struct {
    std::optional<std::string> value;
    std::optional<fs::path> want;
  } cases[] = {
      {image.string(), image},
      {(s_.root() / "type1.AppImage").string(), s_.root() / "type1.AppImage"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"type1.AppImage", std::nullopt},
      {(s_.root() / "link.AppImage").string(), std::nullopt},
      {(s_.root() / "folder.AppImage").string(), std::nullopt},
      {(s_.root() / "plain-elf").string(), std::nullopt},
      {(s_.root() / "short").string(), std::nullopt},
      {(s_.root() / "missing").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) {
      s_.set_env("APPIMAGE", *c.value);
    } else {
      s_.unset_env("APPIMAGE");
    }
    EXPECT_EQ(running_appimage(), c.want) << c.value.value_or("(unset)");
  }
  fs::current_path(cwd);
}

TEST_F(RemovalTest, SaveFoldersGoButALinkIsNeverFollowed) {
  const fs::path game_data = s_.root() / "game data" / "Script";
  put(game_data / "Saves" / "slot1.sav", "1");
  put(game_data / "Saves" / "deep" / "slot2.sav", "2");
  put(game_data / "Keep" / "settings.ini", "k");
  put(s_.root() / "precious" / "file", "p");
  // The link is itself listed as a save folder below; following it would delete precious/file.
  fs::create_symlink(s_.root() / "precious", game_data / "Linked");
  s_.game().folders.saves = {"Saves", "Linked", "Missing"};
  remove_save_folders(s_.game(), s_.product());
  EXPECT_FALSE(fs::exists(game_data / "Saves"));
  // is_symlink looks at the link itself, so a link left dangling would still be noticed, which
  // exists() would miss.
  EXPECT_FALSE(fs::is_symlink(game_data / "Linked"));
  EXPECT_TRUE(fs::exists(s_.root() / "precious" / "file"));
  EXPECT_TRUE(fs::exists(game_data / "Keep" / "settings.ini"));
}

TEST_F(RemovalTest, LauncherFilesGoAndNothingElse) {
  // The folders record stays in the default data folder whatever the data-folder override says, so
  // the home has to be moved into the temp root as well.
  s_.set_env("HOME", (s_.root() / "home").string());
  s_.set_env("XDG_DATA_HOME", (s_.root() / "home/.local/share").string());
  const char* gone[] = {"launcher-settings.json", "catalogue-production.json",
                        "catalogue-staging.json", "sign-in-production.token",
                        "sign-in-staging.token",  "launcher.log"};
  for (const char* name : gone) put(data() / name, "x");
  put(data() / "launcher.log.old", "old");
  put(data() / "notes.txt", "mine");
  const fs::path folders = folders_file_path(s_.product());
  put(folders, "{}");
  remove_launcher_files(s_.product());
  for (const char* name : gone) EXPECT_FALSE(fs::exists(data() / name)) << name;
  EXPECT_FALSE(fs::exists(folders));
  EXPECT_TRUE(fs::exists(data() / "launcher.log.old"));
  EXPECT_TRUE(fs::exists(data() / "notes.txt"));
  remove_launcher_files(s_.product());  // nothing left to delete is no failure
}

TEST_F(RemovalTest, OwnFilesAreTheEntryAndExactlyThatImage) {
  s_.set_env("XDG_DATA_HOME", (s_.root() / "share").string());
  const fs::path entry = applications_dir() / "com.kaverinestudio.launcher.desktop";
  // Spaces, quotes and a dollar sign must reach the file system unchanged; a path put through a
  // shell would be expanded or split and miss the file.
  const fs::path image = s_.root() / "it's \"mine\" $HOME" / "KVR.AppImage";
  const fs::path neighbour = s_.root() / "it's \"mine\" $HOME" / "other";
  put(entry, "[Desktop Entry]\n");
  put(image, appimage_head(2));
  put(neighbour, "n");
  remove_own_files(image, s_.product());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(fs::exists(neighbour));
  // A missing entry is no failure; an image that cannot be removed is, and the entry then stays.
  put(entry, "[Desktop Entry]\n");
  // The first call already deleted the image, so this one has to fail, and it must do so before it
  // touches the new entry.
  try {
    remove_own_files(image, s_.product());
    ADD_FAILURE() << "removed twice";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<SystemError>());
  }
  EXPECT_TRUE(fs::exists(entry));
  fs::remove(entry);
  put(image, appimage_head(2));
  remove_own_files(image, s_.product());
  EXPECT_FALSE(fs::exists(image));
}

}  // namespace
}  // namespace kvr
