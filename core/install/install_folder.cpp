#include "core/install/install_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <unordered_set>

#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/install/below.hpp"
#include "core/install/workers.hpp"

namespace kvr {

namespace {

constexpr std::string_view kStaging = ".launcher/staging/";
constexpr std::string_view kPrevious = ".launcher/previous/";
// Where a repair puts what it displaces: damaged copies of the build in place, which are no
// earlier build for a rollback. Removed at the end of the swap.
constexpr std::string_view kDiscarded = ".launcher/discarded/";

fs::path discarded_dir(const fs::path& install_dir) {
  return install_dir / kDiscarded.substr(0, kDiscarded.size() - 1);
}

// A swap that puts the recorded build in place again repairs it: "previous" and its record stay
// as the build before, for a rollback. The record changes only once every file has moved, and
// a repair writes the same build into it, so a replay at any point decides the same way.
bool repairs_installed_build(const fs::path& install_dir, const Journal& journal) {
  return read_install_index(install_dir).build == journal.build;
}

// The journal's paths in their reduced form, so that two spellings of one place are one path.
std::vector<std::string> reduced_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto reduced = reduced_path(p);
    if (!reduced) throw message_error(fmt::format("unsafe path in swap journal: {}", p));
    out.push_back(std::move(*reduced));
  }
  return out;
}

// Threads waiting on the disk at once while files and folders are flushed: each fsync waits for
// a journal commit, and waiting side by side lets the file system fold them into few commits.
constexpr size_t kFlushThreads = 16;

// Flushes one folder's entries to disk.
void flush_folder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    throw system_error(errno).add_context(fmt::format("flush {}", dir.string()));
  }
}

// Flushes the folders on several threads; the first failure in order is thrown, unless
// `missing_ok` and the folder is not there.
void flush_folders(const std::vector<fs::path>& folders, bool missing_ok = false) {
  std::vector<std::optional<Error>> failed(folders.size());
  for_each_on_workers(folders.size(), kFlushThreads, [&](size_t i, size_t) {
    try {
      flush_folder(folders[i]);
    } catch (const Error& e) {
      const auto* sys = e.find<SystemError>();
      if (!missing_ok || !sys || (sys->code != ENOENT && sys->code != ENOTDIR)) failed[i] = e;
    }
  });
  for (const auto& e : failed) {
    if (e) throw *e;
  }
}

// `dir` and every folder above it up to `top` (both included; `dir` lies below `top`).
void add_folders_up_to(std::set<fs::path>& folders, fs::path dir, fs::path top) {
  if (!top.has_filename()) top = top.parent_path();  // "a/b/" names "a/b"
  for (; dir != top && dir.has_relative_path(); dir = dir.parent_path()) folders.insert(dir);
  folders.insert(top);
}

// The staged files and their folders must be on disk before the journal that promises them.
// Only these are flushed, not the whole file system: the chunk store, deleted right after the
// swap, is left to the kernel, which then mostly never has to write it. Write-back of every
// file is started first so that the disk works on all of them at once; then the waits run on
// several threads. A failure names the first file in order that failed. Files in `flushed`
// are on disk already and only have their folders flushed.
void flush_staged(const fs::path& install_dir, const std::vector<std::string>& replace,
                  const std::unordered_set<std::string>& flushed) {
  const fs::path staging = staging_dir(install_dir);
  std::vector<std::optional<Error>> failed(replace.size());
  std::vector<char> present(replace.size(), 0);
  for (bool wait : {false, true}) {
    for_each_on_workers(replace.size(), wait ? kFlushThreads : 1, [&](size_t i, size_t) {
      if (failed[i]) return;
      if (flushed.contains(replace[i])) {
        present[i] = 1;
        return;
      }
      const fs::path file = staging / replace[i];
      Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0 && errno == ENOENT) return;  // the swap itself reports it
      const int rc = fd.get() < 0 ? -1
                     : wait       ? ::fsync(fd.get())  // the mode too: runnable files
                                  : ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      if (rc != 0) {
        failed[i] = system_error(errno).add_context(fmt::format("flush {}", file.string()));
      } else if (wait) {
        present[i] = 1;
      }
    });
    for (const auto& e : failed) {
      if (e) throw *e;
    }
  }
  std::set<fs::path> folders;
  for (size_t i = 0; i < replace.size(); ++i) {
    if (present[i]) add_folders_up_to(folders, (staging / replace[i]).parent_path(), staging);
  }
  flush_folders({folders.begin(), folders.end()});
}

// After the renames of a swap: the folders whose entries changed, so that the moves are on
// disk before the record that describes their result.
void flush_moves(const fs::path& install_dir, const std::vector<std::string>& replace,
                 const std::vector<std::string>& remove, std::string_view aside) {
  std::set<fs::path> folders;
  for (const auto* paths : {&replace, &remove}) {
    for (const std::string& p : *paths) {
      for (const fs::path& side : {fs::path(p), fs::path(kStaging) / p, fs::path(aside) / p}) {
        add_folders_up_to(folders, (install_dir / side).parent_path(), install_dir);
      }
    }
  }
  // The arrivals first, then the leavings: were the staging folders on disk first, a power cut
  // between could leave a moved file in neither place. No folder there (a side of a move that
  // did not happen, or a file where another build has a folder): nothing to flush.
  const fs::path staging = staging_dir(install_dir);
  std::vector<fs::path> arrived;
  std::vector<fs::path> left;
  for (const fs::path& dir : folders) {
    const auto [end, _] = std::mismatch(staging.begin(), staging.end(), dir.begin(), dir.end());
    (end == staging.end() ? left : arrived).push_back(dir);
  }
  flush_folders(arrived, true);
  flush_folders(left, true);
}

void rename_below(const fs::path& root, const std::string& from, const std::string& to) {
  fs::path a = root / from;
  fs::path b = root / to;
  if (::rename(a.c_str(), b.c_str()) != 0) throw system_error(errno);
}

}  // namespace

fs::path launcher_dir(const fs::path& install_dir) { return install_dir / ".launcher"; }
fs::path install_index_path(const fs::path& install_dir) {
  return launcher_dir(install_dir) / "install.json";
}
fs::path journal_path(const fs::path& install_dir) {
  return launcher_dir(install_dir) / "swap-journal.json";
}
fs::path staging_dir(const fs::path& install_dir) { return launcher_dir(install_dir) / "staging"; }
fs::path previous_dir(const fs::path& install_dir) {
  return launcher_dir(install_dir) / "previous";
}
fs::path previous_index_path(const fs::path& install_dir) {
  return launcher_dir(install_dir) / "previous-install.json";
}

void check_launcher_folder(const fs::path& install_dir) {
  require_real_below(install_dir, ".launcher", RealKind::Folder);
  for (const char* folder : {"chunks", "staging", "previous", "discarded"}) {
    require_real_below(install_dir, fmt::format(".launcher/{}", folder), RealKind::Folder);
  }
  for (const char* file : {"install.json", "swap-journal.json", "previous-install.json"}) {
    require_real_below(install_dir, fmt::format(".launcher/{}", file), RealKind::File);
  }
}

bool has_previous_build(const fs::path& install_dir) {
  // As rollback sees it: a link in place of the folder is no earlier build.
  return below_kind(install_dir, ".launcher/previous") == BelowKind::Folder;
}

InstallIndex read_install_index(const fs::path& install_dir) {
  try {
    InstallIndex index = json::read<InstallIndex>(read_file(install_index_path(install_dir)));
    // The record names what uninstall deletes: its paths pass the manifest's rule.
    if (index.manifest) check_manifest_paths(index.manifest->files);
    for (const auto& [path, file] : index.files) {
      if (!path_is_safe(path)) return {};
    }
    return index;
  } catch (const std::exception&) {
    return {};
  }
}

void write_install_index(const fs::path& install_dir, const InstallIndex& index) {
  write_atomic(install_index_path(install_dir), json::write_compact(index));
}

void begin_swap(const fs::path& install_dir, const Journal& journal,
                const std::unordered_set<std::string>& flushed) {
  std::vector<std::string> replace = reduced_paths(journal.replace);
  // In the reduced form of the journal's paths; a runnable file's mode changes below.
  std::unordered_set<std::string> clean;
  for (const std::string& p : flushed) {
    if (auto reduced = reduced_path(p)) clean.insert(std::move(*reduced));
  }
  const std::vector<std::string> remove = reduced_paths(journal.remove);
  // Every refusal comes before the first write, so a refused swap leaves the folder as it was.
  check_launcher_folder(install_dir);
  for (const std::string& p : replace) refuse_links_on_the_way(install_dir, p);
  for (const std::string& p : remove) refuse_links_on_the_way(install_dir, p);

  create_dirs(launcher_dir(install_dir));
  std::error_code ec;
  fs::remove_all(discarded_dir(install_dir), ec);  // left by a swap that could not remove it
  if (ec) throw system_error(ec.value());
  if (!repairs_installed_build(install_dir, journal)) {
    fs::path saved = previous_index_path(install_dir);
    if (::unlink(saved.c_str()) != 0 && errno != ENOENT) throw system_error(errno);
    fs::remove_all(previous_dir(install_dir), ec);  // links inside are removed, not followed
    if (ec) throw system_error(ec.value());

    // The record of the build about to be displaced, for a rollback to put back.
    std::optional<std::string> current;
    try {
      current = read_file(install_index_path(install_dir));
    } catch (const Error& e) {
      const auto* sys = e.find<SystemError>();
      if (!sys || sys->code != ENOENT) throw;
    }
    if (current) write_atomic(saved, *current);
  }

  // Runnable before the journal exists, so that a swap finished by the start-up repair (which
  // has no manifest step after it) leaves runnable files.
  if (journal.index.manifest) {
    std::unordered_set<std::string> staged(replace.begin(), replace.end());
    Manifest runnable;
    for (const ManifestFile& f : journal.index.manifest->files) {
      auto reduced = reduced_path(f.path);
      if (f.exec && reduced && staged.contains(*reduced)) {
        runnable.files.push_back(f);
        clean.erase(*reduced);
      }
    }
    make_runnable(staging_dir(install_dir), runnable);
  }

  flush_staged(install_dir, replace, clean);
  write_atomic(journal_path(install_dir), json::write_compact(journal));
}

void swap_into_place(const fs::path& install_dir, const Journal& journal,
                     const std::function<void()>& after_step) {
  const std::vector<std::string> replace = reduced_paths(journal.replace);
  const std::vector<std::string> remove = reduced_paths(journal.remove);
  const std::unordered_set<std::string> replacing(replace.begin(), replace.end());
  auto step = [&] {
    if (after_step) after_step();
  };
  auto staged_of = [](const std::string& p) { return std::string(kStaging) + p; };
  const std::string_view aside =
      repairs_installed_build(install_dir, journal) ? kDiscarded : kPrevious;

  // Everything aside first: a new file may need the place of an old file's folder, or an old
  // file the place of a new file's folder.
  auto move_aside = [&](const std::string& p, bool is_replacing) {
    // No staged file: an earlier attempt moved the new file in, and what is there is new.
    if (is_replacing && below_kind(install_dir, staged_of(p)) == BelowKind::None) return;
    BelowKind kind = below_kind(install_dir, p);
    if (kind == BelowKind::None) return;
    // A removed path was a file; a folder there now holds new files moved in by an earlier
    // attempt (or things that are not the launcher's).
    if (!is_replacing && kind == BelowKind::Folder) return;
    std::string old = std::string(aside) + p;
    make_parents_below(install_dir, old);
    if (below_kind(install_dir, old) == BelowKind::Other) {
      ::unlink((install_dir / old).c_str());  // a failure shows in the rename
    }
    with_context(fmt::format("move aside {}", (install_dir / p).string()),
                 [&] { rename_below(install_dir, p, old); });
    step();
  };
  for (const std::string& p : replace) move_aside(p, true);
  for (const std::string& p : remove) {
    if (!replacing.contains(p)) move_aside(p, false);
  }

  for (const std::string& p : replace) {
    if (below_kind(install_dir, staged_of(p)) == BelowKind::None) continue;
    make_parents_below(install_dir, p);
    with_context(fmt::format("move into place {}", (install_dir / p).string()),
                 [&] { rename_below(install_dir, staged_of(p), p); });
    step();
  }

  flush_moves(install_dir, replace, remove, aside);
  write_install_index(install_dir, journal.index);
  step();
  // Staging holds only emptied folders now; gone before the journal, a crash leaves none behind
  // (a replay finds no staged file and moves nothing). A failure leaves only leftovers. What a
  // repair displaced goes with it.
  std::error_code ec;
  fs::remove_all(staging_dir(install_dir), ec);
  fs::remove_all(discarded_dir(install_dir), ec);
  if (::unlink(journal_path(install_dir).c_str()) != 0 && errno != ENOENT) {
    throw system_error(errno);
  }
  sync_dir(launcher_dir(install_dir));
  step();
}

void recover_interrupted_swap(const fs::path& install_dir) {
  check_launcher_folder(install_dir);
  fs::path path = journal_path(install_dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  Journal journal = json::read<Journal>(read_file(path));
  swap_into_place(install_dir, journal);
}

std::vector<std::pair<fs::path, Error>> recover_install_folders(
    const std::vector<fs::path>& install_dirs) {
  std::vector<std::pair<fs::path, Error>> failures;
  for (const fs::path& dir : install_dirs) {
    try {
      recover_interrupted_swap(dir);
    } catch (const Error& e) {
      failures.emplace_back(dir, e);
    }
  }
  return failures;
}

}  // namespace kvr
