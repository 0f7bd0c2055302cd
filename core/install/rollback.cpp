#include "core/install/rollback.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/install/below.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"
#include "core/state/games.hpp"

namespace kvr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrevious = ".launcher/previous";

// The record of the build being rolled back, moved here before the first file moves: a rollback
// that stops part-way then leaves no record claiming that build over mixed files (the next check
// offers a repair), and a second rollback still knows which files it may replace.
fs::path set_aside_index_path(const fs::path& install_dir) {
  return launcher_dir(install_dir) / "rollback-install.json";
}

// The paths the current build's record lists: the record in place, else the one set aside by a
// rollback that stopped. Empty when neither reads.
std::set<std::string> listed_paths(const fs::path& install_dir) {
  InstallIndex record = read_install_index(install_dir);
  if (!record.manifest) {
    try {
      record = json::read<InstallIndex>(read_file(set_aside_index_path(install_dir)));
    } catch (const Error&) {
      return {};
    }
  }
  std::set<std::string> out;
  if (!record.manifest) return out;
  for (const ManifestFile& f : record.manifest->files) {
    if (auto reduced = reduced_path(f.path)) out.insert(std::move(*reduced));
  }
  return out;
}

[[noreturn]] void refuse_removal(const fs::path& place) {
  throw message_error(fmt::format(
      "{} is already in use by files that aren't part of the game. Move them out of the way, "
      "then try again; nothing was changed.",
      place.string()));
}

// Refuses, before anything moves, a rollback that would delete anything but the current
// build's own files on the way to `rel` or at its place.
void check_place(const fs::path& install_dir, const std::string& rel,
                 const std::set<std::string>& listed) {
  size_t slash = 0;
  while ((slash = rel.find('/', slash)) != std::string::npos) {
    const std::string parent = rel.substr(0, slash++);
    const fs::path at = install_dir / parent;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return;  // created on the way
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      throw message_error(fmt::format("refused to follow the symbolic link {}", at.string()));
    }
    if (!S_ISREG(st.st_mode) || !listed.count(parent)) refuse_removal(at);
    return;  // the listed file goes, and with it everything below
  }
  switch (below_kind(install_dir, rel)) {
    case BelowKind::None:
      return;
    case BelowKind::Other:
      if (!listed.count(rel)) refuse_removal(install_dir / rel);
      return;
    case BelowKind::Folder: {
      std::vector<fs::path> inside;
      collect_files(install_dir / rel, install_dir, inside, /*follow_links=*/false);
      for (const fs::path& f : inside) {
        if (!listed.count(f.string())) refuse_removal(install_dir / f);
      }
      return;
    }
  }
}

void remove_below(const fs::path& root, const std::string& rel) {
  fs::path place = root / rel;
  switch (below_kind(root, rel)) {
    case BelowKind::None:
      return;
    case BelowKind::Other:
      ::unlink(place.c_str());
      return;
    case BelowKind::Folder: {
      std::error_code ec;
      fs::remove_all(place, ec);  // links inside are removed, not followed
      return;
    }
  }
}

}  // namespace

void rollback_files(const fs::path& install_dir, const std::function<void()>& after_move) {
  const fs::path previous = previous_dir(install_dir);
  // A link in place of the folder could bring in files from anywhere: that is no earlier build.
  if (below_kind(install_dir, kPrevious) != BelowKind::Folder) {
    throw message_error("there is no earlier build to go back to");
  }
  std::vector<fs::path> kept;
  collect_files(previous, previous, kept, /*follow_links=*/false);
  std::vector<std::string> paths;
  for (const fs::path& p : kept) {
    auto reduced = reduced_path(p.string());
    if (!reduced) throw message_error(fmt::format("unsafe path in previous build: {}", p.string()));
    paths.push_back(std::move(*reduced));
  }

  // Every place is checked before the first change, so a refusal leaves everything as it was.
  const std::set<std::string> listed = listed_paths(install_dir);
  for (const std::string& p : paths) check_place(install_dir, p, listed);

  const fs::path record = install_index_path(install_dir);
  const fs::path set_aside = set_aside_index_path(install_dir);
  if (::rename(record.c_str(), set_aside.c_str()) != 0 && errno != ENOENT) {
    throw system_error(errno);
  }
  sync_dir(launcher_dir(install_dir));

  for (const std::string& p : paths) {
    // What stands in the way was checked above: only the current build's own files go.
    make_parents_below(install_dir, p, /*clear_files=*/true);
    remove_below(install_dir, p);
    fs::path from = previous / p;
    fs::path to = install_dir / p;
    if (::rename(from.c_str(), to.c_str()) != 0) throw system_error(errno);
    if (after_move) after_move();
  }

  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) throw system_error(ec.value());
  // The record of the build now back in place, kept when the swap displaced it; without one the
  // next run checks every file.
  ::rename(previous_index_path(install_dir).c_str(), record.c_str());
  ::unlink(set_aside.c_str());
  sync_dir(launcher_dir(install_dir));
}

void uninstall_files(const std::filesystem::path& install_dir) {
  InstallIndex record = read_install_index(install_dir);  // its paths passed the path rule
  if (record.manifest) {
    for (const ManifestFile& f : record.manifest->files) {
      auto reduced = reduced_path(f.path);
      if (!reduced) continue;
      // A folder in the file's place is left alone, like a file that resists deletion.
      if (below_kind(install_dir, *reduced) == BelowKind::Other) {
        ::unlink((install_dir / *reduced).c_str());
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(launcher_dir(install_dir), ec);  // whatever resists stays
  remove_empty_folders(install_dir);
}

void remove_empty_folders(const std::filesystem::path& folder) {
  if (DIR* dir = ::opendir(folder.c_str())) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      std::filesystem::path path = folder / name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_empty_folders(path);
    }
  }
  ::rmdir(folder.c_str());  // refuses a folder that still holds anything
}

}  // namespace kvr
