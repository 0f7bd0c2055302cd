// The file operations of one stretch of this process below one folder, as a power cut sees them:
// after every call that can change a folder's entries, the entries of the folders it touched;
// at every flush of a folder, its entries; at every flush of a file, its bytes. The libc calls
// are taken over by this test program itself (file_ops.cpp), so the engine runs unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kvr::powercut {

// Files and folders are told apart by inode number and a count of the times that number was
// freed, so that a number used again names another file.
struct Entry {
  std::string name;
  uint64_t ino = 0;
  char type = 'f';  // 'f' regular file, 'd' folder; other kinds are not kept
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0644;
};

struct Event {
  enum Kind { Listing, FolderFlush, FileFlush } kind = Listing;
  size_t op = 0;     // the call it follows, counted from 0; a rename lists both its folders
  uint64_t ino = 0;  // the folder listed or flushed, or the file flushed
  std::vector<Entry> entries;  // Listing, FolderFlush
  std::string path;            // where it was seen, for reading the events
  std::string bytes;           // FileFlush: the file's whole contents
  uint64_t size = 0;           // FileFlush
  int64_t mtime_ns = 0;        // FileFlush
  uint32_t mode = 0644;        // FileFlush
};

// Every folder and file below `root` (and root itself) as they are now.
struct Snapshot {
  uint64_t root_ino = 0;
  std::vector<Event> folders;  // Listing events
  std::vector<Event> files;    // FileFlush events
};
Snapshot snapshot(const std::filesystem::path& root);

// Records the calls below `root` from now on, on every thread of the process. Flushes for which
// `left_out` (given the file's or folder's path) is true are still made but not recorded: the
// run then looks as if the engine had left them out.
using LeftOut = std::function<bool(const std::string& path)>;
void start_recording(const std::filesystem::path& root, LeftOut left_out = {});
// The events in order, and how many calls they follow.
std::vector<Event> stop_recording(size_t& calls);

}  // namespace kvr::powercut
