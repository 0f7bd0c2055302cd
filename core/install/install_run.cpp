#include "core/install/install_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/below.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/fastcdc.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/workers.hpp"
#include "core/local/log.hpp"

namespace kvr {
namespace {

// Reports while scanning come after this many bytes cut since the last one of the file.
constexpr uint64_t kScanReportBytes = 8 * 1024 * 1024;

std::optional<struct stat> stat_following(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The file at a manifest path when it is a regular file reached without a link, the last piece
// included: a link where the build has a file never matches, so it is replaced, not followed.
std::optional<struct stat> stat_real_file(const fs::path& install_dir, std::string_view path) {
  if (below_kind(install_dir, path) != BelowKind::Other) return std::nullopt;
  struct stat st;
  if (::lstat(install_file_path(install_dir, path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return st;
}

void send(const InstallRun& run, InstallPhase phase, uint64_t done, uint64_t total,
          uint64_t files_done = 0, uint64_t files_total = 0) {
  send_progress(run.progress, run.manifest.build, phase, done, total, files_done, files_total, 0,
                0);
}

// The hash of a file of the right length; none when it cannot be read, so the file is made anew
// rather than failing the run (a check-and-repair must be able to repair exactly such a file).
std::optional<std::string> readable_sha256(const fs::path& place) {
  try {
    return file_sha256(place);
  } catch (const Error& e) {
    append_log(
        fmt::format("could not read {} to check it, it is replaced: {}", place.string(), e.text()));
    return std::nullopt;
  }
}

// The record's entry for the installed file when it matches `file`, none otherwise. Only reads
// the run, so files are checked on several threads at once.
std::optional<IndexedFile> check_one(const InstallRun& run, const ManifestFile& file) {
  const fs::path place = install_file_path(run.install_dir, file.path);
  const auto st = stat_real_file(run.install_dir, file.path);
  // Only a regular file can hold the content; anything else (a folder, a pipe that would block
  // the read) is replaced without being read.
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  const uint64_t length = static_cast<uint64_t>(st->st_size);
  const json::Int128 mtime = modification_time(*st);

  std::optional<std::string> sha;
  const auto entry = run.record.files.find(file.path);
  if (!run.verify && entry != run.record.files.end() && entry->second.size == length &&
      entry->second.mtime == mtime) {
    sha = entry->second.sha256;
  } else if (length == file.size) {
    sha = readable_sha256(place);
  }
  if (length != file.size || !sha || *sha != file.sha256) return std::nullopt;
  return IndexedFile{.size = length, .mtime = mtime, .sha256 = *sha};
}

struct FileToScan {
  fs::path place;
  uint64_t length = 0;
};

std::vector<FileToScan> files_to_scan(const InstallRun& run) {
  std::vector<FileToScan> scan;
  for (const ManifestFile* file : run.files_to_fix) {
    if (run.known_old_paths.contains(file->path) || file->chunks.empty()) continue;
    bool unplaced = false;
    for (const ChunkPair& c : file->chunks) {
      if (!run.chunk_places.contains(c.hash)) {
        unplaced = true;
        break;
      }
    }
    if (!unplaced) continue;
    fs::path place = install_file_path(run.install_dir, file->path);
    const auto st = stat_following(place);
    if (!st || !S_ISREG(st->st_mode) || st->st_size == 0) continue;
    scan.push_back({std::move(place), static_cast<uint64_t>(st->st_size)});
  }
  return scan;
}

// Cuts one file and places the needed chunks found in it. A file that cannot be opened or read
// places nothing and the run goes on: reuse is only a saving, the chunks are downloaded instead.
void scan_one(InstallRun& run, const FileToScan& file, uint64_t& scan_done, uint64_t scan_total) {
  std::vector<std::string> placed;  // taken back if the file fails half way
  uint64_t since_report = 0;
  uint64_t cut = 0;
  try {
    FileChunker chunker(file.place);
    while (auto piece = chunker.next()) {
      std::string hash =
          sha256_hex({reinterpret_cast<const char*>(piece->bytes.data()), piece->bytes.size()});
      check_control(run.control);
      if (run.needed_chunks.contains(hash) && !run.chunk_places.contains(hash)) {
        run.chunk_places.emplace(hash, FileRange{.path = file.place,
                                                 .offset = piece->chunk.offset,
                                                 .length = piece->chunk.length});
        placed.push_back(std::move(hash));
      }
      cut += piece->chunk.length;
      scan_done += piece->chunk.length;
      since_report += piece->chunk.length;
      if (since_report >= kScanReportBytes) {
        since_report = 0;
        send(run, InstallPhase::Indexing, std::min(scan_done, scan_total), scan_total);
      }
    }
  } catch (const Error& e) {
    if (e.is<Cancelled>()) throw;
    append_log(fmt::format("could not read {} to find parts in it, they are downloaded: {}",
                           file.place.string(), e.text()));
    for (const std::string& hash : placed) run.chunk_places.erase(hash);
    // The rest of the file counts as done, so the phase still ends at its total.
    if (cut < file.length) scan_done += file.length - cut;
  }
}

// Removes everything below `staging` but the files in `keep` (normal paths). What goes would
// leak its disk space, and a stale copy would feed its size into the record; folders left empty
// go too, so none stands where a file is to be made. Links are removed, never followed.
void clear_staging_except(const fs::path& staging, const std::unordered_set<std::string>& keep) {
  std::error_code ec;
  std::vector<fs::path> files, folders;
  for (auto it = fs::recursive_directory_iterator(staging, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory) {
      folders.push_back(it->path());
    } else if (!keep.contains(it->path().lexically_normal().string())) {
      files.push_back(it->path());
    }
  }
  if (ec) throw system_error(ec.value());
  for (const fs::path& f : files) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) throw system_error(errno);
  }
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) ::rmdir(f->c_str());  // if empty
}

// What a stopped or killed run already wrote into staging counts as written: the next run fetches
// and writes only what is missing, and everything else in staging goes. Each chunk is proven by
// its hash, so a copy that lost what was never flushed (a power cut) only counts for what it
// still holds.
void index_staged(InstallRun& run) {
  const fs::path staging = staging_dir(run.install_dir);
  if (below_kind(run.install_dir, ".launcher/staging") != BelowKind::Folder) return;
  std::vector<std::vector<char>> held = staged_chunks_held(staging, run.files_to_fix);
  std::unordered_set<std::string> keep;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].empty()) continue;
    const ManifestFile& file = *run.files_to_fix[i];
    const fs::path place = install_file_path(staging, file.path);
    uint64_t offset = 0;
    for (size_t k = 0; k < file.chunks.size(); ++k) {
      const ChunkPair& c = file.chunks[k];
      if (held[i][k]) {
        run.chunk_places.try_emplace(c.hash,
                                     FileRange{.path = place, .offset = offset, .length = c.size});
      }
      offset += c.size;
    }
    run.staged_chunks.insert_or_assign(file.path, std::move(held[i]));
    keep.insert(place.lexically_normal().string());
  }
  clear_staging_except(staging, keep);
}

}  // namespace

InstallRun::InstallRun(const fs::path& install_dir, PartSource& source,
                       const ProgressCallback& progress, const Manifest& manifest,
                       const InstallControl& control, bool verify)
    : install_dir(install_dir),
      source(source),
      progress(progress),
      manifest(manifest),
      control(control),
      verify(verify),
      start(std::chrono::steady_clock::now()) {}

PhaseContext InstallRun::context() {
  return PhaseContext{.source = source,
                      .control = control,
                      .progress = progress,
                      .build = manifest.build,
                      .run_total = downloaded_bytes};
}

InstallReport InstallRun::report() const {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return InstallReport{
      .build = manifest.build,
      .changed_files = files_to_fix.size(),
      .downloaded_bytes = downloaded_bytes.load(),
      .reused_bytes = reused_bytes,
      .seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9};
}

json::Int128 modification_time(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) {
    return 0;
  }
  return json::Int128{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void start_run(InstallRun& run) {
  check_launcher_folder(run.install_dir);
  // A fresh folder's ".launcher" is on disk before anything in it: else a power cut can leave the
  // game folder without it, and the journal and the chunks stored in it with it.
  const bool fresh = below_kind(run.install_dir, ".launcher") == BelowKind::None;
  create_dirs(launcher_dir(run.install_dir));
  if (fresh) sync_dir(run.install_dir);
  recover_interrupted_swap(run.install_dir);
  run.record = read_install_index(run.install_dir);
}

void check_files(InstallRun& run) {
  const Manifest& m = run.manifest;
  uint64_t total = 0;
  for (const ManifestFile& f : m.files) total += f.size;
  const uint64_t files_total = m.files.size();
  uint64_t done = 0;
  uint64_t files_done = 0;
  send(run, InstallPhase::Checking, done, total, files_done, files_total);

  // Files are hashed on several threads, the largest first so that no thread is left with a
  // large file at the end while the others wait; each result is reported, in manifest order, by
  // the thread that completes the run of finished files before it, under the lock.
  const size_t n = m.files.size();
  std::vector<size_t> largest_first(n);
  for (size_t i = 0; i < n; ++i) largest_first[i] = i;
  std::stable_sort(largest_first.begin(), largest_first.end(),
                   [&](size_t a, size_t b) { return m.files[a].size > m.files[b].size; });
  std::vector<std::optional<IndexedFile>> found(n);
  std::vector<std::exception_ptr> failed(n);
  std::vector<char> finished(n, 0);
  std::mutex lock;
  size_t reported = 0;
  std::exception_ptr report_failed;  // thrown by the progress callback at `reported`
  for_each_on_workers(n, worker_count(kMaxDownloads), [&](size_t k, size_t) {
    const size_t i = largest_first[k];
    const ManifestFile& file = m.files[i];
    std::exception_ptr error;
    try {
      check_control(run.control);
      found[i] = check_one(run, file);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard guard(lock);
    failed[i] = error;
    finished[i] = 1;
    if (report_failed) return;
    try {
      for (; reported < n && finished[reported] && !failed[reported]; ++reported) {
        done += m.files[reported].size;
        ++files_done;
        send(run, InstallPhase::Checking, done, total, files_done, files_total);
      }
    } catch (...) {
      report_failed = std::current_exception();
    }
  });
  // The error a check of one file after another would have met first: every file before the
  // failed report checked out.
  if (report_failed) std::rethrow_exception(report_failed);
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!found[i]) continue;
    IndexedFile& entry = run.record.files[m.files[i].path];
    if (!(entry == *found[i])) {
      entry = *found[i];
      run.record_refreshed = true;
    }
    run.matching_paths.insert(m.files[i].path);
  }

  for (const ManifestFile& file : m.files) {
    if (!run.matching_paths.contains(file.path)) run.files_to_fix.push_back(&file);
  }
  if (run.record.manifest) {
    std::unordered_set<std::string_view> new_paths;
    for (const ManifestFile& file : m.files) new_paths.insert(file.path);
    for (const ManifestFile& old : run.record.manifest->files) {
      if (!new_paths.contains(old.path)) run.paths_to_remove.push_back(old.path);
    }
  }
  // A link in place of a folder of the game refuses the run now, before anything is fetched or
  // written, rather than half way through the swap.
  for (const ManifestFile* file : run.files_to_fix) {
    refuse_links_on_the_way(run.install_dir, file->path);
  }
  for (const std::string& path : run.paths_to_remove) {
    refuse_links_on_the_way(run.install_dir, path);
  }
}

void index_chunks(InstallRun& run) {
  send(run, InstallPhase::Indexing, 0, 0);

  // The chunk store comes first: a chunk there is the whole file, nothing to cut.
  const fs::path store = chunk_store_dir(run.install_dir);
  create_dirs(store);
  for (std::string& name : list_chunk_store(store)) {
    fs::path path = store / name;
    run.chunk_places.try_emplace(std::move(name), StoreFile{.path = std::move(path)});
  }

  for (const ManifestFile* file : run.files_to_fix) {
    for (const ChunkPair& c : file->chunks) run.needed_chunks.insert(c.hash);
  }

  index_staged(run);

  // Unchanged files of the installed build, used through the record without reading them.
  if (!run.verify && run.record.manifest) {
    for (const ManifestFile& old : run.record.manifest->files) {
      fs::path place = install_file_path(run.install_dir, old.path);
      const auto st = stat_following(place);
      if (!st) continue;
      const auto entry = run.record.files.find(old.path);
      if (entry == run.record.files.end()) continue;
      if (entry->second.size != static_cast<uint64_t>(st->st_size) ||
          entry->second.mtime != modification_time(*st) || entry->second.sha256 != old.sha256) {
        continue;
      }
      run.known_old_paths.insert(old.path);
      uint64_t offset = 0;
      for (const ChunkPair& c : old.chunks) {
        if (run.needed_chunks.contains(c.hash) && !run.chunk_places.contains(c.hash)) {
          run.chunk_places.emplace(c.hash,
                                   FileRange{.path = place, .offset = offset, .length = c.size});
        }
        offset += c.size;
      }
    }
  }

  const std::vector<FileToScan> scan = files_to_scan(run);
  uint64_t scan_total = 0;
  for (const FileToScan& f : scan) scan_total += f.length;
  uint64_t scan_done = 0;
  for (const FileToScan& file : scan) {
    check_control(run.control);
    scan_one(run, file, scan_done, scan_total);
    send(run, InstallPhase::Indexing, std::min(scan_done, scan_total), scan_total);
  }
}

}  // namespace kvr
