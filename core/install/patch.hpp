// Patches: a zstd frame that turns a file of an older build into the file of the new one, decoded
// with the old file as its reference prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kvr {

// Decodes `patch` (one zstd frame) against the old file and writes the result to `output`,
// creating its folder. The old file is mapped, not read, so a large file costs no memory of its
// own. Fails when the patch is not one whole frame or would decode to more than `max_size` bytes.
void apply_patch(const std::filesystem::path& old_file, std::string_view patch,
                 const std::filesystem::path& output, uint64_t max_size);

}  // namespace kvr
