#include "core/install/chunk_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/saturating.hpp"
#include "core/install/below.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/install/workers.hpp"

namespace kvr {
namespace {

// Closes a listing however the walk over it ends.
class Listing {
 public:
  explicit Listing(const fs::path& dir) : dir_(::opendir(dir.c_str())) {}
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  DIR* get() const { return dir_; }

  // The next entry other than "." and "..", or nullptr at the end; errno tells an error apart.
  const dirent* next() {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) return nullptr;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") return e;
    }
  }

 private:
  DIR* dir_;
};

}  // namespace

void remove_chunk_store(const fs::path& install_dir, std::error_code& ec) {
  const fs::path store = chunk_store_dir(install_dir);
  // The entries that are not folders are unlinked on several threads first: freeing a file's
  // pages and blocks happens outside the folder's lock, so thousands of chunks go several times
  // faster than one after another. A link is removed itself; a store that is itself a link is
  // not opened, and what is left goes to remove_all, which does not follow links either.
  Fd dir(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() >= 0) {
    std::vector<std::string> names;
    const int listed = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr) {
      while (const dirent* e = ::readdir(listing)) {
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) names.emplace_back(e->d_name);
      }
      ::closedir(listing);  // closes `listed`
    } else if (listed >= 0) {
      ::close(listed);
    }
    for_each_on_workers(names.size(), worker_count(kMaxDownloads), [&](size_t i, size_t) {
      ::unlinkat(dir.get(), names[i].c_str(), 0);  // a failure shows in remove_all
    });
  }
  fs::remove_all(store, ec);
}

fs::path chunk_store_dir(const fs::path& install_dir) {
  return install_dir / ".launcher" / "chunks";
}

bool is_chunk_name(std::string_view name) { return name.size() == 64 && json::valid_utf8(name); }

std::vector<std::string> list_chunk_store(const fs::path& store_dir) {
  Listing listing(store_dir);
  if (!listing.get()) throw system_error(errno);
  std::vector<std::string> names;
  while (const dirent* e = listing.next()) {
    if (is_chunk_name(e->d_name)) names.emplace_back(e->d_name);
  }
  if (errno != 0) throw system_error(errno);
  return names;
}

namespace {

using FileIds = std::set<std::pair<dev_t, ino_t>>;  // by device and inode

// The walk of folder_size. With `files_seen`, a file already in it (another name of one file: a
// hard link, or a symbolic link to it) counts nothing, and each file counted goes into it.
uint64_t tree_bytes(const fs::path& dir, FileIds* files_seen) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  // Folders already counted: a link back up the tree is not walked again.
  FileIds seen{{st.st_dev, st.st_ino}};
  std::vector<fs::path> pending{dir};  // a work list rather than recursion: depth is unbounded
  uint64_t total = 0;
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    Listing listing(folder);
    if (!listing.get()) continue;
    while (const dirent* e = listing.next()) {
      fs::path entry = folder / e->d_name;
      if (::stat(entry.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (seen.emplace(st.st_dev, st.st_ino).second) pending.push_back(std::move(entry));
      } else if (!files_seen || files_seen->emplace(st.st_dev, st.st_ino).second) {
        total = saturating_add(total, static_cast<uint64_t>(st.st_size));
      }
    }
  }
  return total;
}

// A stopped run keeps most of what it fetched in its staged files, not in the store: they are the
// left-over download too. While a swap journal exists, staging is mid-swap and belongs to the
// start-up repair, so it is neither counted nor cleared then.
bool has_left_over_staging(const fs::path& install_dir) {
  struct stat st;
  if (::lstat(journal_path(install_dir).c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::lstat(staging_dir(install_dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The store's files and the left-over staged ones, each file once: a file that is one chunk is
// linked from the store into staging, and takes its bytes on the disk once.
uint64_t left_over_bytes(const fs::path& install_dir) {
  FileIds files;
  uint64_t total = tree_bytes(chunk_store_dir(install_dir), &files);
  if (has_left_over_staging(install_dir)) {
    total = saturating_add(total, tree_bytes(staging_dir(install_dir), &files));
  }
  return total;
}

}  // namespace

uint64_t folder_size(const fs::path& dir) { return tree_bytes(dir, nullptr); }

uint64_t chunk_store_bytes(const fs::path& install_dir) { return left_over_bytes(install_dir); }

uint64_t clear_chunk_store(const fs::path& install_dir) {
  const bool staged = has_left_over_staging(install_dir);
  const uint64_t bytes = left_over_bytes(install_dir);
  std::error_code ec;
  remove_chunk_store(install_dir, ec);
  if (ec) throw system_error(ec.value());
  if (staged) {
    fs::remove_all(staging_dir(install_dir), ec);  // remove_all does not follow links
    if (ec) throw system_error(ec.value());
  }
  return bytes;
}

namespace {

// The chunks a staged copy holds at their places; empty when there is no copy of ours.
std::vector<char> staged_chunks_of(const fs::path& staging, const ManifestFile& file) {
  std::vector<char> held;
  const std::optional<Fd> fd = open_own_file_below(staging, file.path);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return held;
  std::string bytes;
  uint64_t offset = 0;
  bool any = false;
  held.assign(file.chunks.size(), 0);
  for (size_t k = 0; k < file.chunks.size(); ++k) {
    const ChunkPair& c = file.chunks[k];
    if (offset + c.size > uint64_t(st.st_size)) break;
    bytes.resize(size_t(c.size));
    if (read_all_at(fd->get(), bytes.data(), bytes.size(), offset) && sha256_hex(bytes) == c.hash) {
      held[k] = 1;
      any = true;
    }
    offset += c.size;
  }
  if (!any) held.clear();
  return held;
}

}  // namespace

std::vector<std::vector<char>> staged_chunks_held(const fs::path& staging,
                                                  const std::vector<const ManifestFile*>& files) {
  std::vector<std::vector<char>> held(files.size());
  for_each_on_workers(held.size(), worker_count(kMaxDownloads), [&](size_t i, size_t) {
    if (!files[i]->chunks.empty()) held[i] = staged_chunks_of(staging, *files[i]);
  });
  return held;
}

uint64_t bytes_to_download(const InstallIndex& record, const Manifest& manifest,
                           const std::optional<fs::path>& install_dir) {
  std::unordered_set<std::string_view> at_hand;
  std::unordered_map<std::string_view, std::string_view> installed_sha;
  if (record.manifest) {
    for (const ManifestFile& f : record.manifest->files) {
      installed_sha.insert_or_assign(f.path, f.sha256);
      for (const ChunkPair& c : f.chunks) at_hand.insert(c.hash);
    }
  }
  std::vector<std::string> stored;
  if (install_dir) {
    try {
      stored = list_chunk_store(chunk_store_dir(*install_dir));
    } catch (const Error&) {
      // An estimate: a store that cannot be listed just holds nothing we can count on.
    }
  }
  at_hand.insert(stored.begin(), stored.end());

  auto unchanged = [&](const ManifestFile& f) {
    const auto it = installed_sha.find(f.path);
    return it != installed_sha.end() && it->second == f.sha256;
  };
  // What a stopped run left in the staged copies of the files to make: the next run proves each
  // chunk there by its hash and takes it from there for every file that uses it.
  if (install_dir && below_kind(*install_dir, ".launcher/staging") == BelowKind::Folder) {
    std::vector<const ManifestFile*> to_make;
    for (const ManifestFile& f : manifest.files) {
      if (!unchanged(f)) to_make.push_back(&f);
    }
    const std::vector<std::vector<char>> held =
        staged_chunks_held(staging_dir(*install_dir), to_make);
    for (size_t i = 0; i < to_make.size(); ++i) {
      for (size_t k = 0; k < held[i].size(); ++k) {
        if (held[i][k]) at_hand.insert(to_make[i]->chunks[k].hash);
      }
    }
  }

  uint64_t total = 0;
  std::unordered_set<std::string_view> counted;
  for (const ManifestFile& f : manifest.files) {
    if (unchanged(f)) continue;
    uint64_t missing = 0;
    for (const ChunkPair& c : f.chunks) {
      if (!at_hand.contains(c.hash)) missing = saturating_add(missing, c.size);
    }
    const Patch* patch = nullptr;
    if (record.build) {
      for (const Patch& p : f.patches) {
        if (p.from == *record.build && p.size < missing) {
          patch = &p;
          break;
        }
      }
    }
    if (patch) {
      total = saturating_add(total, patch->size);
      continue;
    }
    for (const ChunkPair& c : f.chunks) {
      if (at_hand.contains(c.hash) || !counted.insert(c.hash).second) continue;
      total = saturating_add(total, c.size);
    }
  }
  return total;
}

uint64_t changed_bytes(const std::optional<Manifest>& installed, const Manifest& manifest) {
  if (!installed) return 0;
  std::unordered_map<std::string_view, std::string_view> installed_sha;
  for (const ManifestFile& f : installed->files) {
    installed_sha.insert_or_assign(f.path, f.sha256);
  }
  uint64_t total = 0;
  for (const ManifestFile& f : manifest.files) {
    auto it = installed_sha.find(f.path);
    if (it == installed_sha.end() || it->second != f.sha256) total = saturating_add(total, f.size);
  }
  return total;
}

bool install_sizes_match(const fs::path& install_dir, const Manifest& manifest) {
  for (const ManifestFile& f : manifest.files) {
    struct stat st;
    const fs::path place = install_file_path(install_dir, f.path);
    if (::stat(place.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != f.size) {
      return false;
    }
  }
  return true;
}

}  // namespace kvr
