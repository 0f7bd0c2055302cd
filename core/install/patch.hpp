// Patches: a zstd frame that turns a file of an older build into the file of the new one, decoded
// with the old file as its reference prefix; and the patching phase of a run, which makes the
// files where a patch costs less than their missing chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/install/parts.hpp"

namespace kvr {

struct ManifestFile;
struct Patch;

// Decodes `patch` (one zstd frame) against the old file and writes the result to `output`,
// creating its folder. The old file is mapped, not read, so a large file costs no memory of its
// own. Fails when the patch is not one whole frame or would decode to more than `max_size` bytes.
// Returns the SHA-256 of what it wrote, taken as it decodes.
std::string apply_patch(const std::filesystem::path& old_file, std::string_view patch,
                        const std::filesystem::path& output, uint64_t max_size);

// A file to make from its installed copy (`old_file`, its own place in the install folder).
struct PlannedPatch {
  const ManifestFile* file = nullptr;
  const Patch* patch = nullptr;
  std::filesystem::path old_file;
};

// For each file still to make, in order: the first patch from the installed build that is
// strictly smaller than the file's chunks not found on disk, when the old file is a regular
// file. None without an installed build.
std::vector<PlannedPatch> plan_patches(const std::vector<const ManifestFile*>& files_to_fix,
                                       const ChunkPlaces& chunk_places,
                                       const std::optional<std::string>& installed_build,
                                       const std::filesystem::path& install_dir);

// Fetches and applies the planned patches one after another into `staging_dir` and returns the
// paths they made. Received patch bytes are added to the run total. A patch with the wrong hash
// or that does not decode to the file is dropped (logged; the file is made from chunks); a
// failed fetch, a stop and a staged copy that cannot be read back end the run.
std::unordered_set<std::string> run_patches(const PhaseContext& run,
                                            const std::vector<PlannedPatch>& planned,
                                            const std::filesystem::path& staging_dir);

}  // namespace kvr
