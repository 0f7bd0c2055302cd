// The chunk store of an install folder (".launcher/chunks": one file per chunk, named by the
// chunk's SHA-256) and the read-only questions asked about manifests, records and folders around
// an install: what is left to download, what would change, how big things are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kvr {

namespace fs = std::filesystem;

struct Manifest;
struct ManifestFile;
struct InstallIndex;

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

// Bytes left over by an interrupted run: the chunk store's, and the staged files' while no swap
// journal claims them (parts go straight into staged files); 0 when there are none. A file under
// two names (a chunk linked from the store into staging) counts once.
uint64_t chunk_store_bytes(const fs::path& install_dir);

// Removes what chunk_store_bytes counts (links inside are removed, not followed) and returns the
// bytes it held; 0 when there is none. Throws the system error of the removal.
uint64_t clear_chunk_store(const fs::path& install_dir);

// Removes the install folder's chunk store, as clear_chunk_store does, without measuring it;
// a failure is left in `ec`.
void remove_chunk_store(const fs::path& install_dir, std::error_code& ec);

// Of each file, which of its chunks the staged copy below `staging` already holds at their
// places, each proven by its hash; empty for a file without chunks, without a staged copy of
// ours (a link is not followed) or whose copy holds none. The copies are read side by side.
std::vector<std::vector<char>> staged_chunks_held(const fs::path& staging,
                                                  const std::vector<const ManifestFile*>& files);

// Bytes an update to `manifest` would still fetch. What is at hand: the chunks of the record's
// manifest (trusted, not looked at on disk) and, given an install folder, the chunks in its store
// and those the staged copies of the files to make hold (proven by their hashes, as the next run
// takes them).
// A file whose path and sha256 equal an installed one's adds nothing; a file with a patch from
// the record's build smaller than its missing chunk bytes adds the patch's size instead; other
// missing chunks count once each. Only the record's build and manifest are used. Saturates;
// never fails.
uint64_t bytes_to_download(const InstallIndex& record, const Manifest& manifest,
                           const std::optional<fs::path>& install_dir = std::nullopt);

// Bytes of the files of `manifest` that are new or changed against the installed manifest (by
// path and sha256); 0 without an installed manifest. Saturates.
uint64_t changed_bytes(const std::optional<Manifest>& installed, const Manifest& manifest);

// Whether every file of the manifest is at its place with its manifest length (symbolic links
// followed); contents are not read.
bool install_sizes_match(const fs::path& install_dir, const Manifest& manifest);

}  // namespace kvr
