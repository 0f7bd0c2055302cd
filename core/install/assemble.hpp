// The last phases of an install run: assembling the files still to make in staging, chunk by
// chunk from the places found on disk and the parts just downloaded, each chunk and each whole
// file proven by SHA-256; and finishing, which records the new build and puts it in place.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/install/parts.hpp"

namespace kvr {

struct Manifest;
struct ManifestFile;
struct InstallIndex;

// Writes every file of `files_to_fix` not in `patched_paths` to its place below `staging_dir`. A
// chunk whose copy on disk is missing, short or wrong is fetched again (a bad store file is
// removed first) and counted in the run total. A file whose bytes do not give its sha256 ends the
// run with Corrupt naming its path; its staged copy stays.
void assemble_files(const PhaseContext& run, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::unordered_set<std::string>& patched_paths,
                    const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir);

// Writes the new install record (sizes and times of the staged copies, else the entries that
// `checked`, the record as the check left it, holds for files it found matching, else of the
// installed files; hashes from the manifest) and, when files change or leave, puts the build in
// place through the swap journal; otherwise writes the record directly, unless it equals
// `checked` and `checked_is_stored` says that is what the record on disk holds. Makes the
// runnable files runnable and removes the chunk store. Returns whether anything changed.
bool finish_install(const PhaseContext& run, const std::filesystem::path& install_dir,
                    const Manifest& manifest, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::vector<std::string>& paths_to_remove, const InstallIndex& checked,
                    bool checked_is_stored);

}  // namespace kvr
