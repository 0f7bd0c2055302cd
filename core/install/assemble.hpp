// The last phases of an install run: assembling the files still to make in staging, chunk by
// chunk from the places found on disk and the parts just downloaded, each chunk and each whole
// file proven by SHA-256; and finishing, which records the new build and puts it in place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/install/parts.hpp"

namespace kvr {

struct Manifest;
struct ManifestFile;
struct InstallIndex;

// Makes files in staging on worker threads, each as soon as every chunk it needs is at hand, so
// that files are made while the parts of others still arrive. Each byte is written once: a
// part's bytes go straight to their place in the staged copy of the file that uses them first
// (into the chunk store when that file is the chunk alone, to be linked into staging), and a
// staged copy that `staged_chunks` says holds some chunks already is written on, not made anew.
// A chunk not written yet is copied from its place: where its part went, else its entry in
// `chunk_places`; one whose copy on disk is missing, short or wrong is fetched again (a bad store
// file is removed first) and counted in the run total. Each file made is handed to the disk at
// once. Until `finish`, nothing is reported: the page sees the downloads end before the
// assembling begins.
class Assembly {
 public:
  Assembly(const PhaseContext& run, std::vector<const ManifestFile*> files,
           const ChunkPlaces& chunk_places, const StagedChunks& staged_chunks,
           const std::filesystem::path& staging_dir, const std::filesystem::path& store_dir,
           const std::vector<PartToFetch>& parts);
  // Without `finish`: files not yet begun are not made; waits for those under way.
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // Puts the proven bytes of one of the parts in place (the downloads' sink); several threads
  // at once. Throws the system error.
  ChunkPlace place_part(const PartToFetch& part, std::string_view bytes);
  // One of the parts is in place now; any thread.
  void part_stored(const std::string& hash);

  // The assembling phase, once every part is stored: reports the chunks written so far, makes
  // the rest, and waits until every file made is on its way to the disk. A file whose bytes do
  // not give its sha256 ends it with Corrupt naming its path; its staged copy stays, and as if
  // made one after another, nothing after the first failure in order is made or stays staged,
  // unless it holds fetched bytes.
  void finish();
  // After `finish`: the manifest paths of the files made that are on disk already.
  std::unordered_set<std::string> flushed_paths() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole assembling phase at once, for files whose chunks are all on disk: every file of
// `files_to_fix` not in `patched_paths`, from `chunk_places`, below `staging_dir`.
void assemble_files(const PhaseContext& run, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::unordered_set<std::string>& patched_paths,
                    const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir);

// Writes the new install record (sizes and times of the staged copies, else the entries that
// `checked`, the record as the check left it, holds for files it found matching, else of the
// installed files; hashes from the manifest) and, when files change or leave, puts the build in
// place through the swap journal; otherwise writes the record directly, unless it equals
// `checked` and `checked_is_stored` says that is what the record on disk holds. Makes the
// runnable files runnable and removes the chunk store. Returns whether anything changed.
// `flushed`: files made that are on disk already (see begin_swap).
bool finish_install(const PhaseContext& run, const std::filesystem::path& install_dir,
                    const Manifest& manifest, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::vector<std::string>& paths_to_remove, const InstallIndex& checked,
                    bool checked_is_stored, const std::unordered_set<std::string>& flushed = {});

}  // namespace kvr
