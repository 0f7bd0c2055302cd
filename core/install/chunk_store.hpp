// The chunk store of an install folder (".launcher/chunks": one file per chunk, named by the
// chunk's SHA-256) and the read-only questions asked about manifests, records and folders around
// an install: what is left to download, what would change, how big things are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr {

namespace fs = std::filesystem;

// ".launcher/chunks" inside the install folder.
fs::path chunk_store_dir(const fs::path& install_dir);

// Whether a store entry's name counts as a chunk: valid UTF-8 of exactly 64 bytes. Nothing else
// is looked at, so a left-over "{hash}.part" file never counts.
bool is_chunk_name(std::string_view name);

// The chunk names in a store folder, in listing order. Throws the system error when the folder
// cannot be listed or an entry cannot be read.
std::vector<std::string> list_chunk_store(const fs::path& store_dir);

// Bytes of every file below `dir`, following symbolic links; 0 for what cannot be read, for a
// missing folder and for a regular file. Each folder is counted once (by device and inode), so a
// link loop ends; the sum saturates instead of wrapping. Never fails.
uint64_t folder_size(const fs::path& dir);

// Bytes in the install folder's chunk store; 0 when there is none.
uint64_t chunk_store_bytes(const fs::path& install_dir);

// Removes the chunk store (links inside are removed, not followed) and returns the bytes it
// held; 0 when there is none. Throws the system error of the removal.
uint64_t clear_chunk_store(const fs::path& install_dir);

}  // namespace kvr
