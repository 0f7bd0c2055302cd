// The launcher's hidden folder inside an install folder (".launcher"), the install record kept
// there, and the journaled swap that puts a staged build in place so that a crash at any moment
// is finished later by replaying the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/install/manifest.hpp"

namespace kvr {

namespace fs = std::filesystem;

// ".launcher" and the entries in it.
fs::path launcher_dir(const fs::path& install_dir);
fs::path install_index_path(const fs::path& install_dir);  // "install.json"
fs::path journal_path(const fs::path& install_dir);        // "swap-journal.json"
fs::path staging_dir(const fs::path& install_dir);         // "staging"
fs::path previous_dir(const fs::path& install_dir);        // "previous"
// "previous-install.json": the record of the build that the latest swap displaced, so that a
// rollback can restore it.
fs::path previous_index_path(const fs::path& install_dir);

// One installed file as last seen: a later check trusts `sha256` while size and mtime hold.
struct IndexedFile {
  uint64_t size = 0;
  json::Int128 mtime = 0;  // nanoseconds since the Unix epoch; 0 when unknown or before it
  std::string sha256;
  bool operator==(const IndexedFile&) const = default;
};

// What is installed in a folder.
struct InstallIndex {
  std::optional<std::string> build;
  std::optional<Manifest> manifest;
  std::unordered_map<std::string, IndexedFile> files;  // by manifest path
  bool operator==(const InstallIndex&) const = default;
};

// The plan of one swap: `replace` paths wait in staging, `remove` paths leave, then `index` is
// stored as the record.
struct Journal {
  std::string build;
  std::vector<std::string> replace;
  std::vector<std::string> remove;
  InstallIndex index;
};

// Refuses a ".launcher" that is not a real folder, and entries in it that are not what the
// launcher keeps there (folders "chunks", "staging", "previous" and "discarded", the record, the
// journal and the displaced record as files): a link is never followed, so nothing the engine
// writes there lands outside the install folder. Throws "refused to follow the symbolic link {}",
// "{} is not a folder" or "{} is not a file"; missing entries are fine.
void check_launcher_folder(const fs::path& install_dir);

// True when "previous" is a folder (not a link to one), which rollback can put back.
bool has_previous_build(const fs::path& install_dir);

// The folder's record; the empty record when it is missing or invalid in any way, including a
// manifest or file key that breaks the path rule. Never fails.
InstallIndex read_install_index(const fs::path& install_dir);

// Stores the record compactly with write_atomic, creating ".launcher" when it is missing.
void write_install_index(const fs::path& install_dir, const InstallIndex& index);

// Commits a swap: removes "previous" and the displaced record of the swap before, keeps the
// current record as "previous-install.json", makes the staged runnable files runnable, flushes
// the staged files to disk and writes the journal. A repair (the journal's build is the one the
// record names) leaves "previous" and its record as they are: what it displaces are damaged
// copies of the build in place, not an earlier build for a rollback. From its return the swap is
// certain: the swap or a replay of the journal finishes it. A link on the way to a path of the
// journal, or a launcher folder refused by check_launcher_folder, refuses the swap before anything
// is written. `flushed`: journal paths whose staged files were flushed to disk since they were last
// written; their flush is not waited for again unless they are made runnable here.
void begin_swap(const fs::path& install_dir, const Journal& journal,
                const std::unordered_set<std::string>& flushed = {});

// Carries out a written journal; safe to run again after an interruption at any point. First
// every old file is moved aside into "previous" (into "discarded" for a repair, removed at the
// end), then every staged file is moved in, then the record is written and the journal deleted.
// Paths that break the path rule refuse the whole swap before anything moves, and no step goes
// through a symbolic link below the install folder. `after_step` (a seam for tests) is called after
// each rename, the record write and the journal removal.
void swap_into_place(const fs::path& install_dir, const Journal& journal,
                     const std::function<void()>& after_step = {});

// Replays a pending journal; nothing to do when there is none. The launcher folder is checked
// first (check_launcher_folder). A journal that cannot be read
// fails with the reader's error and stays where it is.
void recover_interrupted_swap(const fs::path& install_dir);

// The start-up repair over the install folders of every game, in order: each folder's failure
// is kept and the next folder is treated. Returns the failures, for the caller to log.
std::vector<std::pair<fs::path, Error>> recover_install_folders(
    const std::vector<fs::path>& install_dirs);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::IndexedFile> {
  static constexpr std::string_view name = "IndexedFile";
  static constexpr auto fields =
      std::make_tuple(req("size", &IndexedFile::size), req("mtime", &IndexedFile::mtime),
                      req("sha256", &IndexedFile::sha256));
};

template <>
struct kvr::json::Record<kvr::InstallIndex> {
  static constexpr std::string_view name = "InstallIndex";
  static constexpr auto fields =
      std::make_tuple(opt("build", &InstallIndex::build), opt("manifest", &InstallIndex::manifest),
                      req("files", &InstallIndex::files));
};

template <>
struct kvr::json::Record<kvr::Journal> {
  static constexpr std::string_view name = "Journal";
  static constexpr auto fields =
      std::make_tuple(req("build", &Journal::build), req("replace", &Journal::replace),
                      req("remove", &Journal::remove), req("index", &Journal::index));
};
