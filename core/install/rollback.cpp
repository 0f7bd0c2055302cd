#include "core/install/rollback.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/games.hpp"
#include "core/install/below.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"

namespace kvr {

namespace {

constexpr std::string_view kPrevious = ".launcher/previous";

void remove_below(const std::filesystem::path& root, const std::string& rel) {
  std::filesystem::path place = root / rel;
  switch (below_kind(root, rel)) {
    case BelowKind::None:
      return;
    case BelowKind::Other:
      ::unlink(place.c_str());
      return;
    case BelowKind::Folder: {
      std::error_code ec;
      std::filesystem::remove_all(place, ec);  // links inside are removed, not followed
      return;
    }
  }
}

}  // namespace

void rollback_files(const std::filesystem::path& install_dir) {
  const std::filesystem::path previous = previous_dir(install_dir);
  // A link in place of the folder could bring in files from anywhere: that is no earlier build.
  if (below_kind(install_dir, kPrevious) != BelowKind::Folder) {
    throw message_error("there is no earlier build to go back to");
  }
  std::vector<std::filesystem::path> kept;
  collect_files(previous, previous, kept, /*follow_links=*/false);
  std::vector<std::string> paths;
  for (const std::filesystem::path& p : kept) {
    auto reduced = reduced_path(p.string());
    if (!reduced) throw message_error(fmt::format("unsafe path in previous build: {}", p.string()));
    paths.push_back(std::move(*reduced));
  }

  for (const std::string& p : paths) {
    // A newer file where an old folder was is deleted like any file the old one replaces.
    make_parents_below(install_dir, p, /*clear_files=*/true);
    remove_below(install_dir, p);
    std::filesystem::path from = previous / p;
    std::filesystem::path to = install_dir / p;
    if (::rename(from.c_str(), to.c_str()) != 0) throw system_error(errno);
  }

  std::error_code ec;
  std::filesystem::remove_all(previous, ec);
  if (ec) throw system_error(ec.value());
  // The record of the build now back in place, kept when the swap displaced it.
  const std::filesystem::path record = install_index_path(install_dir);
  if (::rename(previous_index_path(install_dir).c_str(), record.c_str()) != 0) {
    ::unlink(record.c_str());  // without a record the next run checks every file
  }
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
