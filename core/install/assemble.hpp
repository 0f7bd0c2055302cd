// The last phases of an install run: assembling the files still to make in staging, chunk by
// chunk from the places found on disk and the parts just downloaded, each chunk and each whole
// file proven by SHA-256.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/install/parts.hpp"

namespace kvr {

struct ManifestFile;

// Writes every file of `files_to_fix` not in `patched_paths` to its place below `staging_dir`. A
// chunk whose copy on disk is missing, short or wrong is fetched again (a bad store file is
// removed first) and counted in the run total. A file whose bytes do not give its sha256 ends the
// run with Corrupt naming its path; its staged copy stays.
void assemble_files(const PhaseContext& run, const std::vector<const ManifestFile*>& files_to_fix,
                    const std::unordered_set<std::string>& patched_paths,
                    const ChunkPlaces& chunk_places, const std::filesystem::path& staging_dir);

}  // namespace kvr
