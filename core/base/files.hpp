// Small file services shared by every subsystem: atomic replacement and free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kvr {

namespace fs = std::filesystem;

// Replaces `target` so that a reader, a crash or a power loss leaves the old contents or the new
// ones, never a torn file: written to "{stem}.tmp{pid}" beside it, flushed, renamed, and the
// folder flushed. Errors carry the context "create {}", "write {}" or "replace {}".
void write_atomic(const fs::path& target, std::string_view bytes);

// The name write_atomic writes through first.
fs::path atomic_temp_path(const fs::path& target);

// Bytes that can still be written where `path` would live (its nearest existing ancestor).
uint64_t free_space(const fs::path& path);

// Creates `dir` and its missing parents (0777 before the umask); throws the system error.
void create_dirs(const fs::path& dir);

// Writes all of `bytes` to `fd`, again after an interruption or a short write; throws the system
// error.
void write_all(int fd, std::string_view bytes);
// The same at `offset`, leaving the file position alone.
void write_all_at(int fd, std::string_view bytes, uint64_t offset);

// Reads exactly `length` bytes at `offset` into `out`; false when the file cannot give them (a
// read error or its end first).
bool read_all_at(int fd, char* out, size_t length, uint64_t offset);

// Reads a whole file; throws the system error.
std::string read_file(const fs::path& path);

// Flushes a folder's entries (a rename in it) to disk; failures are ignored.
void sync_dir(const fs::path& dir);

// Whether `inner` is `outer` or lies below it, after resolving links and "..".
bool lies_within(const fs::path& inner, const fs::path& outer);

}  // namespace kvr
