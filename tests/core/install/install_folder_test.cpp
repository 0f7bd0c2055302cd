/*
 * These tests exercise the record an install folder keeps of its files, and the journaled swap
 * that puts a staged build in place. A swap has two phases: begin_swap writes the journal, then
 * swap_into_place moves files, writes the record and removes the journal. If a run stops in
 * between, the recovery functions read the journal back from disk and finish the same work. Tests
 * therefore build a folder in some state, run one phase or the recovery, and compare file trees,
 * the record and the journal with what is expected. Refusals are checked by their message and by
 * what they leave untouched.
 */
#include "core/install/install_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

using testing::files_of;
using testing::index_of;
using testing::put_files;
using testing::read_bytes;
using testing::TempDir;
using testing::tree;
using testing::Update;
using testing::write_bytes;

std::string strip_position(std::string text) {
  auto at = text.find(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(InstallIndex, WritesCompactAndReadsBack) {
  TempDir dir;
  // A folder with no record reads as the empty record instead of throwing, so callers need no
  // separate check for a first install.
  EXPECT_EQ(read_install_index(dir.path()), InstallIndex{});
  write_install_index(dir.path(), InstallIndex{});
  EXPECT_EQ(read_bytes(install_index_path(dir.path())),
            R"({"build":null,"manifest":null,"files":{}})");

  InstallIndex index = index_of("1.0", {{"bin/run", "xx"}});
  // Beyond 64 bits, as the field's type allows.
  index.files["bin/run"].mtime = json::Int128(1) << 100;
  write_install_index(dir.path(), index);
  EXPECT_EQ(read_install_index(dir.path()), index);
  // 2^100 must appear as bare decimal digits. Going through a 64-bit integer would lose the value,
  // and a quoted string would not match this text.
  EXPECT_NE(
      read_bytes(install_index_path(dir.path())).find(R"("mtime":1267650600228229401496703205376)"),
      std::string::npos);
}

// One flaw anywhere discards the whole record; no part of a damaged one is kept.
TEST(InstallIndex, AnythingInvalidReadsAsTheEmptyRecord) {
  const std::string file = R"({"size":2,"mtime":5,"sha256":"ab"})";
  // The two closing braces end "files" and then the record itself, so text appended to this string
  // comes after a complete JSON value.
  const std::string good = R"({"build":"1.0","files":{"a":)" + file + "}}";
  struct Case {
    std::string text;
    // True when the text must read as the empty record. Accepted cases therefore carry a build or
    // a file, since a valid record with neither would look the same as a rejected one.
    bool empty;
  };
  // Trailing whitespace, unknown fields, any field order and a plain array in the order build,
  // manifest, files are accepted. Trailing data, repeated or missing fields, negative sizes and
  // wrong types are not. Paths are checked too: they may not leave the folder or point into
  // .launcher, and a manifest may not use "a" as both a file and the parent of "a/b".
  const Case cases[] = {
      {good, false},
      {good + " \n\t\r", false},
      {R"({"files":{},"other":[1,{"x":2}],"build":"1.0","manifest":null})", false},
      {R"(["1.0",null,{}])", false},
      {R"({"build":null,"files":{"a":)" + file + "}}", false},
      {good + "{}", true},
      {R"({"build":"1.0"})", true},
      {R"({"build":"1.0","build":"1.1","files":{}})", true},
      {R"({"files":{"a":{"size":2,"sha256":"ab"}}})", true},  // no mtime
      {R"({"files":{"a":{"size":-2,"mtime":5,"sha256":"ab"}}})", true},
      {R"({"build":7,"files":{}})", true},
      {R"({"files":{"../a":)" + file + "}}", true},
      {R"({"files":{".launcher/install.json":)" + file + "}}", true},
      {R"({"manifest":{"format":"f","v":1,"build":"b","commit":"","flavour":"","created":0,)"
       R"("files":[{"path":"/etc/passwd","size":0,"sha256":"","chunks":[]}]},"files":{}})",
       true},
      {R"({"manifest":{"format":"f","v":1,"build":"b","commit":"","flavour":"","created":0,)"
       R"("files":[{"path":"a","size":0,"sha256":"","chunks":[]},)"
       R"({"path":"a/b","size":0,"sha256":"","chunks":[]}]},"files":{}})",
       true},
      {"", true},
      {"not json", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_bytes(install_index_path(dir.path()), c.text);
    InstallIndex index = read_install_index(dir.path());
    EXPECT_EQ(index == InstallIndex{}, c.empty) << c.text;
  }
  // The loop only tells empty from not empty; here the values are checked to land in the right
  // fields: size 2, mtime 5, hash "ab".
  TempDir dir;
  write_bytes(install_index_path(dir.path()), good);
  InstallIndex index = read_install_index(dir.path());
  EXPECT_EQ(index.build, "1.0");
  EXPECT_EQ(index.files.at("a"), (IndexedFile{2, 5, "ab"}));
}

TEST(InstallIndex, PreviousBuildIsAFolderOnly) {
  TempDir dir;
  EXPECT_EQ(previous_dir(dir.path()), dir.path() / ".launcher" / "previous");
  EXPECT_FALSE(has_previous_build(dir.path()));
  write_bytes(previous_dir(dir.path()), "file");
  EXPECT_FALSE(has_previous_build(dir.path()));
  // The plain file has to go first, as a folder cannot be created at a path a file occupies.
  fs::remove(previous_dir(dir.path()));
  fs::create_directories(previous_dir(dir.path()));
  EXPECT_TRUE(has_previous_build(dir.path()));
  // The link's target is a real folder, so a check that followed links would wrongly answer true
  // here.
  fs::rename(previous_dir(dir.path()), dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", previous_dir(dir.path()));
  EXPECT_FALSE(has_previous_build(dir.path()));
}

TEST(Swap, PutsTheNewBuildInPlaceAndTheOldFilesAside) {
  TempDir dir;
  Update u;
  u.prepare(dir.path());
  begin_swap(dir.path(), u.journal());
  EXPECT_FALSE(fs::exists(previous_dir(dir.path())));  // only what this swap displaces
  // The journal on disk must hold the complete swap, because a recovery has nothing else to work
  // from.
  EXPECT_EQ(read_bytes(journal_path(dir.path())), json::write_compact(u.journal()));
  swap_into_place(dir.path(), u.journal());
  u.expect_swapped(dir.path());
}

// Runs the swap of `journal` over a folder made by `prepare`, stopped as if the launcher were
// killed after each single step in turn (each rename, the record write, the journal removal),
// then the repair; `expect_done` checks the result, and a second repair changes nothing.
// Returns the number of steps.
int interrupt_after_every_step(const std::function<void(const fs::path&)>& prepare,
                               const Journal& journal,
                               const std::function<void(const fs::path&)>& expect_done) {
  // The header sets no end: with N steps the callback sees 0 to N-1, so the run with stop_after
  // equal to N is the first to reach its end, and N is returned.
  for (int stop_after = 0;; ++stop_after) {
    SCOPED_TRACE(stop_after);
    TempDir dir;
    prepare(dir.path());
    // The swap runs in a child so that stopping it leaves the test alive. The child leaves through
    // _exit, which runs no destructors, so its copy of `dir` does not delete the folder the parent
    // is about to repair.
    pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return -1;
    }
    // The exit code tells the parent what happened: 0 for stopped at the chosen step, 1 for ran to
    // its end, 2 for an exception.
    if (child == 0) {
      int steps = 0;
      try {
        begin_swap(dir.path(), journal);
        swap_into_place(dir.path(), journal, [&] {
          // The count goes up after the comparison, so stop_after 0 stops at the first callback,
          // when one step has been done.
          if (steps++ == stop_after) ::_exit(0);  // the launcher killed here
        });
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);  // ran to the end without being stopped
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2);
    bool finished = WEXITSTATUS(status) == 1;

    // The run that reached its end passes through here as well; with its journal gone, the repair
    // must leave the finished folder as it is.
    auto failures = recover_install_folders({dir.path()});
    EXPECT_TRUE(failures.empty());
    expect_done(dir.path());
    auto after = tree(dir.path(), true);
    recover_interrupted_swap(dir.path());
    EXPECT_EQ(tree(dir.path(), true), after);
    // The limit of 100 keeps a swap that keeps reporting steps from looping here forever.
    if (finished || stop_after > 100) return stop_after;
  }
}

TEST(Swap, AnInterruptionAfterEveryStepIsFinishedByTheRepair) {
  Update u;
  const int steps =
      interrupt_after_every_step([&](const fs::path& dir) { u.prepare(dir); }, u.journal(),
                                 [&](const fs::path& dir) { u.expect_swapped(dir); });
  // This also catches the -1 returned when fork fails.
  EXPECT_GT(steps, 10);  // every rename was a stop point
}

// A swap that puts the recorded build in place again (a check that repairs damaged files) keeps
// "previous" and its record as the update before left them, at whatever step it is interrupted:
// the damaged files are discarded, never kept as the build to roll back to.
TEST(Swap, ARepairKeepsThePreviousBuildAndDiscardsWhatItDisplaces) {
  Update u;
  const Journal repair{"2.0", {"bin/run", "a.bin", "c.dat"}, {}, u.new_index};
  auto damaged = [&](const fs::path& dir) {
    testing::swapped_in(dir, u);
    write_bytes(dir / "a.bin", "damaged a");
    write_bytes(dir / "bin/run", "damaged run");
    // "c.dat" is missing rather than damaged, so its staged copy goes in without displacing
    // anything. That is why three files go in but only two are moved aside.
    fs::remove(dir / "c.dat");
    for (const std::string& p : repair.replace) {
      write_bytes(staging_dir(dir) / p, u.new_files.at(p));
    }
  };
  const int steps = interrupt_after_every_step(damaged, repair, [&](const fs::path& dir) {
    EXPECT_EQ(files_of(tree(dir)), u.new_files);
    // "previous" must still hold what the earlier update displaced; finding "damaged a" here would
    // mean a rollback restores broken bytes.
    EXPECT_EQ(files_of(tree(previous_dir(dir))), u.displaced);
    EXPECT_EQ(read_bytes(previous_index_path(dir)), json::write_compact(u.old_index));
    EXPECT_EQ(read_install_index(dir), u.new_index);
    EXPECT_FALSE(fs::exists(launcher_dir(dir) / "discarded"));
    EXPECT_FALSE(fs::exists(staging_dir(dir)));
    EXPECT_FALSE(fs::exists(journal_path(dir)));
  });
  EXPECT_EQ(steps, 7);  // two damaged files aside, three in, the record, the journal
}

TEST(Swap, ReplayRulesForMissingFiles) {
  TempDir dir;
  // "kept": staged file missing, so the installed file is taken for the new one.
  // "fresh/deep/new": nothing installed, parents made. "gone": removed and already missing.
  // "a": displaces an older copy left under "previous".
  put_files(dir.path(), {{"kept", "installed"}, {"a", "old a"}});
  write_bytes(staging_dir(dir.path()) / "fresh/deep/new", "new");
  write_bytes(staging_dir(dir.path()) / "a", "new a");
  write_bytes(previous_dir(dir.path()) / "a", "older a");
  Journal j{"2", {"kept", "fresh/deep/new", "a"}, {"gone"}, InstallIndex{}};
  // The journal is written directly, without begin_swap, so the replay meets exactly this
  // half-done folder.
  write_bytes(journal_path(dir.path()), json::write_compact(j));
  recover_interrupted_swap(dir.path());
  // Folders are listed with the value "/". The listing leaves out .launcher, so "previous" is
  // compared separately below.
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"kept", "installed"},
                                                                  {"fresh", "/"},
                                                                  {"fresh/deep", "/"},
                                                                  {"fresh/deep/new", "new"},
                                                                  {"a", "new a"}}));
  // "older a" is overwritten: "previous" ends with the copy this swap displaced.
  EXPECT_EQ(tree(previous_dir(dir.path())), (std::map<std::string, std::string>{{"a", "old a"}}));
  EXPECT_FALSE(fs::exists(journal_path(dir.path())));
}

// Nothing is staged and no journal is on disk; the swap works from the journal passed in. "b"
// stays because the journal does not name it, even though the new record lists no files.
TEST(Swap, RemoveOnlyJournalMovesTheFilesAside) {
  TempDir dir;
  put_files(dir.path(), {{"a", "1"}, {"b", "2"}});
  swap_into_place(dir.path(), Journal{"2", {}, {"a"}, InstallIndex{}});
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"b", "2"}}));
  EXPECT_EQ(tree(previous_dir(dir.path())), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(Swap, UnsafeJournalPathsRefuseTheSwapBeforeAnythingMoves) {
  // "a/../../b" begins inside the folder and climbs out later, and "./.launcher/x" reaches the
  // launcher's folder by a detour, so comparing only the start of a path is not enough. The string
  // with a zero byte needs its length of 3, or it would end at "a".
  for (const std::string& bad : std::vector<std::string>{
           "../outside", "/etc/passwd", "", ".", "./", "//", ".launcher/install.json",
           "./.launcher/x", "a/../../b", std::string("a\0b", 3), "c:\\x"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    put_files(dir.path(), {{"a", "1"}});
    write_bytes(staging_dir(dir.path()) / "a", "2");
    // The good path comes first on purpose: if paths were checked one at a time as they are moved,
    // "a" would already be swapped when the bad one is met, and the tree comparison below would
    // fail.
    Journal j{"2", {"a", bad}, {}, InstallIndex{}};
    write_bytes(journal_path(dir.path()), json::write_compact(j));
    auto before = tree(dir.path(), true);
    try {
      recover_interrupted_swap(dir.path());
      FAIL() << "swapped";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "unsafe path in swap journal: " + bad);
    }
    EXPECT_EQ(tree(dir.path(), true), before);
  }
}

TEST(Swap, NeverGoesThroughASymbolicLinkOutOfTheFolder) {
  TempDir dir;
  fs::path install = dir / "game";
  fs::path outside = dir / "outside";
  put_files(outside, {{"f", "theirs"}});
  put_files(install, {{"a", "1"}});
  fs::create_directory_symlink(outside, install / "link");
  write_bytes(staging_dir(install) / "link/g", "new");
  write_bytes(staging_dir(install) / "a", "2");
  // Followed through the link, "link/g" would write into the outside folder and "link/f" would
  // take a file out of it.
  Journal j{"2", {"a", "link/g"}, {"link/f"}, InstallIndex{}};
  try {
    swap_into_place(install, j);
    FAIL() << "swapped";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "refused to follow the symbolic link " + (install / "link").string());
  }
  EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"f", "theirs"}}));
  // Unlike a malformed path, a link is met during the moves here: "a" comes earlier in the list
  // and is already in place when "link/g" is refused.
  EXPECT_EQ(read_bytes(install / "a"), "2");
}

TEST(Swap, FailedJournalRemovalIsFinishedByTheReplay) {
  TempDir dir;
  Update u;
  u.prepare(dir.path());
  begin_swap(dir.path(), u.journal());
  // The bytes are saved now because the swap below deletes the journal.
  const std::string journal = read_bytes(journal_path(dir.path()));
  swap_into_place(dir.path(), u.journal());
  // As if the deletion had failed: the journal is still there after every file moved.
  write_bytes(journal_path(dir.path()), journal);
  // The record is emptied and an empty staging folder put back, so the replay has to restore the
  // one and clear the other. With nothing staged, it must take the installed files for the new
  // ones.
  write_install_index(dir.path(), InstallIndex{});
  fs::create_directories(staging_dir(dir.path()));
  recover_interrupted_swap(dir.path());
  u.expect_swapped(dir.path());
}

TEST(Recover, NoJournalDoesNothingAndABadJournalStays) {
  TempDir dir;
  fs::path plain = dir / "plain";
  fs::path bad = dir / "bad";
  fs::path pending = dir / "pending";
  put_files(plain, {{"a", "1"}});
  write_bytes(journal_path(bad), R"({"build":"2","replace":[]})");
  put_files(pending, {{"a", "1"}});
  write_bytes(journal_path(pending),
              json::write_compact(Journal{"2", {}, {"a"}, index_of("2", {})}));

  auto before = tree(plain, true);
  recover_interrupted_swap(plain);
  EXPECT_EQ(tree(plain, true), before);

  // The bad folder comes before the pending one, so this also shows that one failure does not keep
  // later folders from being repaired. A folder that does not exist is neither reported nor
  // created.
  auto failures = recover_install_folders({bad, dir / "never-installed", pending});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, bad);
  EXPECT_EQ(strip_position(failures[0].second.text()), "missing field `remove`");
  EXPECT_TRUE(fs::exists(journal_path(bad)));
  EXPECT_FALSE(fs::exists(journal_path(pending)));
  // The pending folder's record can only come from its journal, so reading "2" proves the replay
  // ran to the record write.
  EXPECT_EQ(read_install_index(pending).build, "2");
  EXPECT_FALSE(fs::exists(dir / "never-installed"));
}

TEST(BeginSwap, WithoutARecordKeepsNoDisplacedRecord) {
  TempDir dir;
  // Without an install record there is nothing to copy here, and a leftover one would describe a
  // build other than the files this swap displaces.
  write_bytes(previous_index_path(dir.path()), "from the update before");
  write_bytes(staging_dir(dir.path()) / "a", "new");
  begin_swap(dir.path(), Journal{"1", {"a"}, {}, index_of("1", {{"a", "new"}})});
  EXPECT_FALSE(fs::exists(previous_index_path(dir.path())));
  EXPECT_TRUE(fs::exists(journal_path(dir.path())));
}

TEST(BeginSwap, ALinkOnTheWayRefusesBeforeAnythingIsWritten) {
  // A link where the build has a folder, on the path of a new file or of an old one leaving.
  for (const char* journal_path_text : {"replace", "remove"}) {
    SCOPED_TRACE(journal_path_text);
    TempDir dir;
    fs::path install = dir / "game";
    fs::path outside = dir / "outside";
    put_files(outside, {{"f", "theirs"}});
    Update u;
    u.prepare(install);
    fs::create_directory_symlink(outside, install / "link");
    // Only one path is added to an otherwise valid journal, so the refusal can come from nothing
    // else, and both lists are shown to be checked.
    Journal j = u.journal();
    (std::string(journal_path_text) == "replace" ? j.replace : j.remove).push_back("link/f");
    // Taken after the link is made, so any difference later is the work of begin_swap.
    const auto before = tree(install, true);
    try {
      begin_swap(install, j);
      FAIL() << "the swap began";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "refused to follow the symbolic link " + (install / "link").string());
    }
    EXPECT_EQ(tree(install, true), before);
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"f", "theirs"}}));
  }
}

TEST(Recover, AJournalBehindALinkedLauncherFolderIsNotReplayed) {
  TempDir dir;
  fs::path install = dir / "game";
  fs::path outside = dir / "outside";
  Update u;
  u.prepare(outside);
  Journal j = u.journal();
  j.remove.clear();  // nothing to move aside: the replay would only write the record
  // Makes a complete, valid journal in the outside folder, so the refusal later is due to the link
  // and not to the journal's content.
  begin_swap(outside, j);
  put_files(install, u.old_files);
  fs::create_directory_symlink(outside / ".launcher", install / ".launcher");
  const auto outside_before = tree(outside, true);
  const auto failures = recover_install_folders({install});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second.text(),
            "refused to follow the symbolic link " + (install / ".launcher").string());
  // The outside journal, staged files and record all stay as they were: the journal was neither
  // replayed nor removed through the link.
  EXPECT_EQ(tree(outside, true), outside_before);
  EXPECT_EQ(files_of(tree(install)), u.old_files);
}

TEST(LauncherFolder, EntriesMustBeRealFoldersAndFiles) {
  const struct {
    const char* entry;
    bool folder;        // what is planted there: a folder, else a file
    // A pattern whose {} is filled with the entry's path once the case is set up.
    const char* error;  // "" when it is accepted
  } cases[] = {
      {"chunks", true, ""},
      {"chunks", false, "{} is not a folder"},
      {"install.json", false, ""},
      {"install.json", true, "{} is not a file"},
      {"swap-journal.json", true, "{} is not a file"},
      {"previous", false, "{} is not a folder"},
      {"discarded", false, "{} is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TempDir dir;
    const fs::path at = launcher_dir(dir.path()) / c.entry;
    if (c.folder) {
      fs::create_directories(at);
    } else {
      write_bytes(at, "x");
    }
    try {
      check_launcher_folder(dir.path());
      // Reached only when the check did not throw; for an entry that should be refused, the
      // expected message is not empty and the comparison fails.
      EXPECT_STREQ(c.error, "");
    } catch (const Error& e) {
      // The pattern comes from the table at run time, so fmt needs fmt::runtime to accept it. Only
      // the start is compared, which allows further detail after it.
      EXPECT_TRUE(e.text().starts_with(fmt::format(fmt::runtime(c.error), at.string())))
          << e.text();
      EXPECT_TRUE(e.is<SystemError>());
    }
  }
  TempDir none;
  EXPECT_NO_THROW(check_launcher_folder(none.path())) << "nothing there yet";
}

}  // namespace
}  // namespace kvr
