// The libc calls of this program that create, rename, link, remove or flush: each is taken over
// here (the program's own definition wins over libc's for every caller, the engine and libstdc++
// included), forwarded to libc, and while recording, followed under one lock by a look at what
// it changed below the recorded folder. The lock puts the calls of all threads in one order.
#undef _FORTIFY_SOURCE
#include "tests/powercut/file_ops.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <unordered_map>

namespace kvr::powercut {
namespace {

// Read without the lock in observed(), so a call made while nothing is recorded goes straight to
// libc and never waits.
std::atomic<bool> recording{false};
std::mutex lock;  // guards the state below and orders the recorded calls
// Held without a trailing slash, which below_root() relies on when it looks for the "/" after it.
std::string root_path;
LeftOut left_out;
std::vector<Event> events;
size_t calls = 0;  // recorded calls so far that changed something below the root
std::unordered_map<uint64_t, uint64_t> freed;  // inode number -> times freed

// A file's identity: the inode number with its freed count in the low 8 bits. Inode 5 is 1280 at
// first and 1281 once it has been freed and given to a new file; the count wraps after 256.
// start_recording() does not clear the counts, so ids from a snapshot taken before it still match
// those in the events.
uint64_t id_of(const struct stat& st) {
  return uint64_t(st.st_ino) << 8 | (freed[st.st_ino] & 0xff);
}

// Before a call that may free the inode at `path`: a later file with that number is another.
void note_freeing(const std::string& path) {
  struct stat st {};
  // Only the last name of a file frees its inode; a folder's link count also counts its own "." on
  // many file systems, so folders are taken whatever their count.
  if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || st.st_nlink == 1)) {
    ++freed[st.st_ino];
  }
}

// RTLD_NEXT looks past this program's own definition; a plain lookup by name would find the
// wrapper again and recurse. Without libc's function there is nothing to forward to, hence the
// abort.
template <typename F>
F real(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (!f) ::abort();
  return reinterpret_cast<F>(f);
}

int64_t mtime_of(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool below_root(const std::string& path) {
  // The root itself counts. The slash test keeps siblings out: with root "/t/a", "/t/a/b" is below
  // it and "/t/ab" is not.
  return path == root_path || (path.size() > root_path.size() && path.starts_with(root_path) &&
                               path[root_path.size()] == '/');
}

std::string fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink writes no closing NUL, so the length comes from its result. A failure gives an empty
  // path, which is below no root.
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The absolute path a call names, without "." and ".." pieces.
std::string absolute(int dirfd, const char* path) {
  if (!path) return {};
  std::string base;
  if (path[0] != '/') {
    if (dirfd == AT_FDCWD) {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) return {};
      base = cwd;
    } else {
      base = fd_path(dirfd);
    }
  }
  // Works on the text alone, so symbolic links are not resolved: "../b" from "/r/a" gives "/r/b".
  // A trailing slash survives this, and parent_of() strips it.
  return std::filesystem::path(base + "/" + path).lexically_normal().string();
}

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Fills in the folder's id, path and entries, but leaves the kind to the caller. False means there
// is no such folder or it cannot be opened, and the event is then to be dropped.
bool list_folder(const std::string& dir, Event& ev) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  ev.ino = id_of(st);
  ev.path = dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat es {};
    // An entry may vanish between readdir and this look; it is passed over rather than failing the
    // whole listing.
    if (::lstat((dir + "/" + name).c_str(), &es) != 0) continue;
    if (!S_ISREG(es.st_mode) && !S_ISDIR(es.st_mode)) continue;
    ev.entries.push_back({name, id_of(es), S_ISDIR(es.st_mode) ? 'd' : 'f', uint64_t(es.st_size),
                          mtime_of(es), uint32_t(es.st_mode & 07777)});
  }
  ::closedir(d);
  // readdir gives names in no set order; sorting makes equal folders give equal listings.
  std::sort(ev.entries.begin(), ev.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

bool read_whole(int fd, const struct stat& st, Event& ev) {
  static const auto openat_ = real<int (*)(int, const char*, int, ...)>("openat");
  // A file open for writing only is read through a descriptor of its own.
  const std::string again = "/proc/self/fd/" + std::to_string(fd);
  // Calls libc's openat directly: the wrapper would take the lock that note_flush()'s caller
  // already holds, and the mutex is not recursive. Going through /proc reaches the same file even
  // if it was renamed since it was opened.
  const int in = openat_(AT_FDCWD, again.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  ev.bytes.assign(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < ev.bytes.size()) {
    const ssize_t n = ::pread(in, ev.bytes.data() + got, ev.bytes.size() - got, off_t(got));
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(in);
  // A file that shrank since its fstat gives fewer bytes than its size; no event is better than a
  // half-read one.
  if (got != ev.bytes.size()) return false;
  ev.ino = id_of(st);
  ev.size = uint64_t(st.st_size);
  ev.mtime_ns = mtime_of(st);
  ev.mode = uint32_t(st.st_mode & 07777);
  return true;
}

// After a call that changed the entries of these folders (lock held).
void note_folders(std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // What changed is the folder holding the name, so the parent is listed. Two paths in one
    // folder give two equal listings.
    const std::string dir = parent_of(path);
    if (!below_root(dir)) continue;
    Event ev;
    ev.kind = Event::Listing;
    if (list_folder(dir, ev)) events.push_back(std::move(ev));
  }
}

// After a flush (lock held).
void note_flush(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::string path = fd_path(fd);
  // Linux adds " (deleted)" to the link of a file that has no name left. The left_out callback
  // runs under the lock, so it must not itself make a call that is taken over here, or it would
  // deadlock.
  if (!below_root(path) || path.ends_with(" (deleted)") || (left_out && left_out(path))) return;
  Event ev;
  if (S_ISDIR(st.st_mode)) {
    ev.kind = Event::FolderFlush;
    if (list_folder(path, ev)) events.push_back(std::move(ev));
  } else if (S_ISREG(st.st_mode)) {
    ev.kind = Event::FileFlush;
    ev.path = path;
    if (read_whole(fd, st, ev)) events.push_back(std::move(ev));
  }
}

// Runs the call; while recording, under the lock and followed by `after(result)`.
template <typename Call, typename After>
auto observed(Call call, After after, const std::string& freeing = {}) {
  if (!recording.load()) return call();
  std::lock_guard guard(lock);
  const int saved = errno;
  // Must come before the call: afterwards the path no longer leads to the old inode.
  if (!freeing.empty() && below_root(freeing)) note_freeing(freeing);
  auto result = call();
  const int call_errno = errno;
  const size_t events_before_call = events.size();
  if (result >= 0) after(result);
  if (events.size() > events_before_call) {
    // All events of one call share its number. If 4 calls were counted, a rename between two
    // folders adds two listings, both with op 4, and the count becomes 5. A call that adds no
    // event uses no number.
    for (size_t i = events_before_call; i < events.size(); ++i) events[i].op = calls;
    ++calls;
  }
  // The looks taken after the call may set errno. The caller sees its old value after a success
  // and the call's own error after a failure.
  errno = result >= 0 ? saved : call_errno;
  return result;
}

mode_t mode_arg(int flags, va_list& args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
}

int open_at(int dirfd, const char* path, int flags, mode_t mode) {
  using OpenAt = int (*)(int, const char*, int, ...);
  static const OpenAt openat_ = real<OpenAt>("openat");
  return observed([&] { return openat_(dirfd, path, flags, mode); },
                  [&](int) {
                    // Other opens change no entry or size, so they add no event. O_CREAT on a file
                    // that already exists still adds a listing.
                    if (flags & (O_CREAT | O_TRUNC)) note_folders({absolute(dirfd, path)});
                  });
}

}  // namespace

// Walks the tree with a stack, the root first. Files are stored as if just flushed and folders as
// listings, in the same form as recorded events. A file that cannot be read whole is missing from
// the files but stays in its folder's listing.
Snapshot snapshot(const std::filesystem::path& root) {
  Snapshot out;
  std::vector<std::string> todo{root.lexically_normal().string()};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    Event ev;
    if (!list_folder(dir, ev)) continue;
    // Only the first folder listed, the root, finds this empty.
    if (out.folders.empty()) out.root_ino = ev.ino;
    for (const Entry& e : ev.entries) {
      const std::string path = dir + "/" + e.name;
      if (e.type == 'd') {
        todo.push_back(path);
        continue;
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      Event file;
      file.kind = Event::FileFlush;
      file.path = path;
      if (fd >= 0 && ::fstat(fd, &st) == 0 && read_whole(fd, st, file)) {
        out.files.push_back(std::move(file));
      }
      if (fd >= 0) ::close(fd);
    }
    ev.kind = Event::Listing;
    out.folders.push_back(std::move(ev));
  }
  return out;
}

void start_recording(const std::filesystem::path& root, LeftOut left_out_flushes) {
  std::lock_guard guard(lock);
  root_path = root.lexically_normal().string();
  while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
  left_out = std::move(left_out_flushes);
  events.clear();
  calls = 0;
  // Set last, once the root, filter and counters are ready.
  recording = true;
}

// Taking the lock waits for a recorded call in progress to finish. The events carry op numbers
// from 0 to calls_made - 1.
std::vector<Event> stop_recording(size_t& calls_made) {
  std::lock_guard guard(lock);
  recording = false;
  calls_made = calls;
  return std::move(events);
}

}  // namespace kvr::powercut

using namespace kvr::powercut;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  return open_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
  return open_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto f = real<int (*)(int, const char*, mode_t)>("mkdirat");
  return observed([&] { return f(dirfd, path, mode); },
                  [&](int) { note_folders({absolute(dirfd, path)}); });
}

// Passes through the "at" form, so one call is recorded once.
int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
  static const auto f = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  // Needed before the call, as a file replaced at the target may lose its last name. The moved
  // file keeps its inode and id.
  const std::string target = absolute(newdirfd, to);
  return observed([&] { return f(olddirfd, from, newdirfd, to, flags); },
                  [&](int) {
                    note_folders({absolute(olddirfd, from), target});
                  },
                  target);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  return renameat2(olddirfd, from, newdirfd, to, 0);
}

int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto f = real<int (*)(int, const char*, int)>("unlinkat");
  const std::string gone = absolute(dirfd, path);
  return observed([&] { return f(dirfd, path, flags); }, [&](int) { note_folders({gone}); }, gone);
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int remove(const char* path) {
  static const auto f = real<int (*)(const char*)>("remove");
  const std::string gone = absolute(AT_FDCWD, path);
  return observed([&] { return f(path); }, [&](int) { note_folders({gone}); }, gone);
}

int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
  static const auto f = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  // Only the folder of the new name gains an entry; that entry has the same id as the old name,
  // since both lead to one inode.
  return observed([&] { return f(olddirfd, from, newdirfd, to, flags); },
                  [&](int) { note_folders({absolute(newdirfd, to)}); });
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int symlinkat(const char* target, int dirfd, const char* path) {
  static const auto f = real<int (*)(const char*, int, const char*)>("symlinkat");
  // list_folder() leaves symbolic links out, so the listing shows no new entry, yet the call still
  // gets a number.
  return observed([&] { return f(target, dirfd, path); },
                  [&](int) { note_folders({absolute(dirfd, path)}); });
}

int symlink(const char* target, const char* path) { return symlinkat(target, AT_FDCWD, path); }

int ftruncate(int fd, off_t length) {
  static const auto f = real<int (*)(int, off_t)>("ftruncate");
  // A new length shows as the file's size in its parent's listing; the bytes are recorded only at
  // a flush.
  return observed([&] { return f(fd, length); }, [&](int) { note_folders({fd_path(fd)}); });
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
  static const auto f = real<int (*)(int)>("fsync");
  // The file is read after the flush succeeded; a failed flush records nothing.
  return observed([&] { return f(fd); }, [&](int) { note_flush(fd); });
}

int fdatasync(int fd) {
  static const auto f = real<int (*)(int)>("fdatasync");
  // Recorded just as fsync is, with size, time and mode as well as the bytes.
  return observed([&] { return f(fd); }, [&](int) { note_flush(fd); });
}

}  // extern "C"
