/*
 * Wraps POSIX file calls so that interruptions and short transfers are handled in one place and
 * most failures become an Error with the errno. write_atomic ties the pieces together: it creates
 * the folder, fills a temporary file through write_all, renames it over the target and flushes the
 * folder. The order of those steps is what keeps the target whole. free_space and lies_within
 * answer questions about paths that need not exist yet.
 */
#include "core/base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/base/error.hpp"

namespace kvr {

void write_all(int fd, std::string_view bytes) {
  // Pieces of at most 256 KiB: some kernels copy one huge write into the page cache several
  // times slower than the same bytes in moderate pieces.
  constexpr size_t kPiece = 256 * 1024;
  // write may take less than it was given, so only the n bytes taken are dropped. 600 KiB goes out
  // as 256, 256 and 88 KiB when each piece is taken whole.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    // Without this, a write that takes nothing would loop for ever.
    if (n == 0) throw system_error(SystemError::Kind::Other, "failed to write whole buffer");
    bytes.remove_prefix(size_t(n));
  }
}

// The offset moves on with each piece taken. On Linux a descriptor opened with O_APPEND ignores it
// and appends.
void write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  constexpr size_t kPiece = 256 * 1024;  // as write_all
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), std::min(bytes.size(), kPiece), off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) throw system_error(SystemError::Kind::Other, "failed to write whole buffer");
    bytes.remove_prefix(size_t(n));
    offset += uint64_t(n);
  }
}

// On false, `out` may already be partly filled. A length of 0 gives true without reading.
bool read_all_at(int fd, char* out, size_t length, uint64_t offset) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, length - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

void create_dirs(const fs::path& dir) {
  // The parent of a bare file name is empty and stands for the current folder, so there is nothing
  // to create.
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw system_error(ec.value());
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw system_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw system_error(e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// "state.json" in process 42 becomes "state.tmp42". Staying in the same folder keeps both names on
// one file system, which rename needs.
fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension(fmt::format("tmp{}", ::getpid()));
  return tmp;
}

void write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  with_context(fmt::format("create {}", parent.string()), [&] { create_dirs(parent); });
  fs::path tmp = atomic_temp_path(target);
  with_context(fmt::format("write {}", tmp.string()), [&] {
    // Whatever is at the temporary name is replaced, a link never written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw system_error(errno);
    // O_EXCL makes the open fail if something took the name after the unlink. The file is new, so
    // its mode comes from 0666 and the umask, not from the old target.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw system_error(errno);
    try {
      write_all(fd, bytes);
      // On disk before the rename, so a power loss never leaves an empty or torn target.
      if (::fsync(fd) != 0) throw system_error(errno);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Outside the try block, so the handler cannot close the descriptor a second time; a failure
    // here still stops the rename.
    if (::close(fd) != 0) throw system_error(errno);
  });
  with_context(fmt::format("replace {}", target.string()), [&] {
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw system_error(errno);
  });
  // Comes after the rename, since it is the changed folder entry that has to reach the disk.
  sync_dir(parent);
}

uint64_t free_space(const fs::path& path) {
  fs::path p = path;
  struct stat st;
  // Climbs to the nearest path that stat accepts: for /a/b/c with only /a present it asks about
  // /a. It stops at the root, or at an empty relative path, which is then taken as ".".
  while (::stat(p.c_str(), &st) != 0) {
    fs::path up = p.parent_path();
    if (up == p || p.empty()) break;
    p = up;
  }
  struct statvfs vfs;
  if (::statvfs(p.empty() ? "." : p.c_str(), &vfs) != 0) throw system_error(errno);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before multiplying so that the product is formed in 64 bits.
  return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

// Compares whole path components, not characters, so /games/ab is not inside /games/a. A path that
// weakly_canonical cannot resolve gives false.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const auto a = fs::weakly_canonical(fs::absolute(inner), ec);
  if (ec) return false;
  const auto b = fs::weakly_canonical(fs::absolute(outer), ec);
  if (ec) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    if (ib->empty()) continue;  // a trailing "/" of the outer path
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

}  // namespace kvr
