// One install run as its phases see it: the inputs, the working sets that checking and indexing
// fill and the later phases consume, and the phase functions. install_build calls the phases in
// order on one InstallRun; each phase reads and writes only the fields named here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/install/install_build.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "core/install/progress.hpp"

struct stat;

namespace kvr {

struct InstallRun {
  InstallRun(const std::filesystem::path& install_dir, PartSource& source,
             const ProgressCallback& progress, const Manifest& manifest,
             const InstallControl& control, bool verify);
  InstallRun(const InstallRun&) = delete;
  InstallRun& operator=(const InstallRun&) = delete;

  // Inputs, fixed for the run.
  const std::filesystem::path install_dir;
  PartSource& source;
  const ProgressCallback& progress;
  const Manifest& manifest;
  const InstallControl& control;
  const bool verify;
  const std::chrono::steady_clock::time_point start;  // noted first thing

  // Counters of the run.
  std::atomic<uint64_t> downloaded_bytes{0};  // run total of fetched bytes
  uint64_t reused_bytes = 0;                  // set when the downloads are planned

  // Working sets. `record` is the install record read at the start; checking refreshes its file
  // map in place (the file on disk is not written in checking and indexing).
  InstallIndex record;
  bool record_refreshed = false;  // checking changed or added an entry: the file on disk is older
  std::unordered_set<std::string> matching_paths;   // files already as the manifest wants
  std::vector<const ManifestFile*> files_to_fix;    // the others, in manifest order
  std::vector<std::string> paths_to_remove;         // of the record's manifest, not in the new one
  std::unordered_set<std::string> needed_chunks;    // every chunk of files_to_fix
  std::unordered_set<std::string> known_old_paths;  // old files known to hold the record's content
  ChunkPlaces chunk_places;  // where needed chunks can be read on disk; first place found wins
  // Of each file to fix whose staged copy an earlier run left: which of its chunks that copy
  // already holds at their places, proven by their hashes. They are neither fetched nor written.
  StagedChunks staged_chunks;
  std::unordered_set<std::string> patched_paths;  // files_to_fix that patching made in staging
  std::unordered_set<std::string> flushed_paths;  // files made that are on disk already

  // What the phases after indexing share (see parts.hpp).
  PhaseContext context();
  // The report of a finished run: counters so far, seconds since `start`.
  InstallReport report() const;
};

// Checks the launcher folder (check_launcher_folder), creates ".launcher", finishes a swap an
// earlier run left, reads the install record.
void start_run(InstallRun& run);
// Compares every manifest file with the disk; fills matching_paths, files_to_fix and
// paths_to_remove, refreshing the record's entry of every file that matches. Only a regular file
// reached without a link matches; a link on the way to a path to fix or remove refuses the run.
void check_files(InstallRun& run);
// Finds where the chunks of files_to_fix already are: the chunk store (created here), the staged
// copies an earlier run left, unchanged files of the installed build, then a content-defined
// scan of the files to fix still on disk.
void index_chunks(InstallRun& run);

// The phases after indexing, each defined beside its concern, in the order install_build calls
// them: patching (patch.cpp); downloading and assembling, overlapped, each file made as soon as
// its chunks are at hand (assemble.cpp); and finishing (assemble.cpp), which returns the run's
// report.
void patch_files(InstallRun& run);
void download_and_assemble(InstallRun& run);
InstallReport finish_run(InstallRun& run);

// A file's modification time as kept in an IndexedFile: nanoseconds since the Unix epoch, 0 for
// a time before it or a nanosecond part out of range.
json::Int128 modification_time(const struct stat& st);

}  // namespace kvr
