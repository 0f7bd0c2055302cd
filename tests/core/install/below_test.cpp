// The link-safe file helpers: nothing they create, change or remove is reached through a link.
#include "core/install/below.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "core/base/error.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/support/error_text.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using testing::read_bytes;
using testing::TempDir;
using testing::tree;
using testing::write_bytes;

// A folder "in" holding a link "in/out" to a folder outside, and a link "in/file" to a file
// outside that must keep its bytes and mode.
struct Planted {
  // Declared first because members are built in order and the two paths below start from it.
  TempDir dir;
  fs::path in = dir / "in";
  fs::path outside = dir / "outside";
  Planted() {
    write_bytes(outside / "f", "theirs");
    ::chmod((outside / "f").c_str(), 0644);
    fs::create_directories(in);
    fs::create_directory_symlink(outside, in / "out");
    fs::create_symlink(outside / "f", in / "file");
  }
  // The message names the link that stopped the call, not the whole path asked for: asking for
  // "out/g" is answered with in/out.
  std::string refused(const char* rel) const {
    return "refused to follow the symbolic link " + (in / rel).string();
  }
  // Comparing the whole tree also catches a file newly made through the link, such as outside/g.
  // The mode is read separately because the tree holds only names and contents.
  void expect_outside_untouched() const {
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"f", "theirs"}}));
    struct stat st {};
    ASSERT_EQ(::stat((outside / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
};

TEST(CreateFileBelow, ReplacesALinkAtItsPlaceAndRefusesOneOnTheWay) {
  Planted p;
  {
    // The last part of the path may be a link. It gives way to a new regular file, so "ours" must
    // not land in outside/f.
    Fd fd = create_file_below(p.in, "file");
    ASSERT_EQ(::write(fd.get(), "ours", 4), 4);
  }
  EXPECT_EQ(read_bytes(p.in / "file"), "ours");
  EXPECT_FALSE(fs::is_symlink(p.in / "file"));
  {
    // A leading "./" is accepted, and the missing folders new and new/deeper are made on the way.
    Fd fd = create_file_below(p.in, "./new/deeper/x");
    EXPECT_GE(fd.get(), 0);
  }
  EXPECT_TRUE(fs::is_regular_file(p.in / "new/deeper/x"));
  // g does not exist behind the link and f does. Both are refused at "out", so the answer does not
  // depend on what lies outside.
  EXPECT_EQ(error_of([&] { create_file_below(p.in, "out/g"); }), p.refused("out"));
  EXPECT_EQ(error_of([&] { create_file_below(p.in, "out/f"); }), p.refused("out"));
  p.expect_outside_untouched();
}

TEST(MakeRunnableBelow, ChangesOnlyARealFile) {
  Planted p;
  write_bytes(p.in / "run", "x");
  ::chmod((p.in / "run").c_str(), 0600);
  make_runnable_below(p.in, "run");
  // The mode is set as a whole: adding only the run bits to 0600 would give 0711.
  EXPECT_EQ(fs::status(p.in / "run").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(error_of([&] { make_runnable_below(p.in, "file"); }), p.refused("file"));
  EXPECT_EQ(error_of([&] { make_runnable_below(p.in, "out/f"); }), p.refused("out"));
  p.expect_outside_untouched();
}

TEST(LinksOnTheWay, RefusedOnTheWayOnlyAndRealEntriesRequired) {
  Planted p;
  EXPECT_NO_THROW(refuse_links_on_the_way(p.in, "file")) << "the place itself may be a link";
  // Parts that don't exist can't be links, so a missing path passes.
  EXPECT_NO_THROW(refuse_links_on_the_way(p.in, "missing/a/b"));
  EXPECT_EQ(error_of([&] { refuse_links_on_the_way(p.in, "out/f"); }), p.refused("out"));
  // Here the last part is checked too, so the same "file" that passed above is refused.
  EXPECT_EQ(error_of([&] { require_real_below(p.in, "file", RealKind::File); }), p.refused("file"));
  EXPECT_EQ(error_of([&] { require_real_below(p.in, "out", RealKind::Folder); }), p.refused("out"));
  EXPECT_EQ(error_of([&] { require_real_below(p.in, "missing", RealKind::File); }), "");
}

}  // namespace
}  // namespace kvr
