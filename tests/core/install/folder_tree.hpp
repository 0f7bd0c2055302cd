// Install folders as data for the swap, rollback and uninstall tests: a folder's whole tree as a
// map, files put from a map, and an install record for a set of files.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/install/install_folder.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr::testing {

// Every entry below `root` as "path" -> contents ("->target" for a link, "/" for a folder),
// leaving out the ".launcher" folder when asked.
inline std::map<std::string, std::string> tree(const fs::path& root, bool with_launcher = false) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (!with_launcher && rel.starts_with(".launcher")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = read_bytes(it->path());
    }
  }
  return out;
}

inline void put_files(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : files) write_bytes(root / path, bytes);
}

// Keeps regular files only, as the swap's results are compared by their files.
inline std::map<std::string, std::string> files_of(const std::map<std::string, std::string>& t) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : t) {
    if (v != "/") out[k] = v;
  }
  return out;
}

inline InstallIndex index_of(const std::string& build,
                             const std::map<std::string, std::string>& files,
                             const std::vector<std::string>& exec = {}) {
  InstallIndex index;
  index.build = build;
  Manifest m;
  m.format = "orbit-manifest";
  m.v = 1;
  m.build = build;
  for (const auto& [path, bytes] : files) {
    ManifestFile f;
    f.path = path;
    f.size = bytes.size();
    f.sha256 = std::string(64, 'a');
    f.exec = std::find(exec.begin(), exec.end(), path) != exec.end();
    m.files.push_back(f);
    index.files[path] = IndexedFile{bytes.size(), 1'700'000'000'000'000'000, f.sha256};
  }
  index.manifest = m;
  return index;
}

// An update that replaces, removes, adds and keeps files, where an old file becomes a folder of
// new files ("data") and an old folder becomes a new file ("cfg").
struct Update {
  std::map<std::string, std::string> old_files = {
      {"bin/run", "old run"}, {"a.bin", "old a"},   {"b.txt", "old b"},       {"keep.txt", "same"},
      {"data", "old data"},   {"cfg/x", "old cfg"}, {"deep/er/gone", "old g"}};
  std::map<std::string, std::string> new_files = {
      {"bin/run", "new run"}, {"a.bin", "new a"},    {"c.dat", "new c"}, {"keep.txt", "same"},
      {"data/x", "new x"},    {"data/y/z", "new z"}, {"cfg", "new cfg"}};
  std::vector<std::string> replace = {"bin/run", "a.bin", "c.dat", "data/x", "data/y/z", "cfg"};
  std::vector<std::string> remove = {"b.txt", "data", "cfg/x", "deep/er/gone"};
  std::map<std::string, std::string> displaced = {
      {"bin/run", "old run"}, {"a.bin", "old a"},   {"b.txt", "old b"},
      {"data", "old data"},   {"cfg/x", "old cfg"}, {"deep/er/gone", "old g"}};
  InstallIndex old_index = index_of("1.0", old_files);
  InstallIndex new_index = index_of("2.0", new_files, {"bin/run"});

  Journal journal() const { return Journal{"2.0", replace, remove, new_index}; }

  // The old build installed with its record, the new files staged.
  void prepare(const fs::path& dir) const {
    put_files(dir, old_files);
    write_install_index(dir, old_index);
    for (const std::string& p : replace) write_bytes(staging_dir(dir) / p, new_files.at(p));
    ::chmod((staging_dir(dir) / "bin/run").c_str(), 0644);
    write_bytes(previous_dir(dir) / "stale", "from the update before");
  }

  void expect_swapped(const fs::path& dir) const {
    EXPECT_EQ(files_of(tree(dir)), new_files);
    EXPECT_EQ(files_of(tree(previous_dir(dir))), displaced);
    EXPECT_EQ(read_install_index(dir), new_index);
    EXPECT_FALSE(fs::exists(journal_path(dir)));
    EXPECT_FALSE(fs::exists(staging_dir(dir)));
    EXPECT_EQ(read_bytes(previous_index_path(dir)), json::write_compact(old_index));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "bin/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);
  }
};

// The update swapped in, as an install run leaves it: the new build in place, the old one kept.
inline void swapped_in(const fs::path& dir, const Update& u) {
  u.prepare(dir);
  begin_swap(dir, u.journal());
  swap_into_place(dir, u.journal());
}

}  // namespace kvr::testing
