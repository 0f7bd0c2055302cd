/*
 * Walks a "/"-separated path below a root piece by piece, looking at each piece with lstat so that
 * a symbolic link is seen and not passed through. The functions share one walker, each_piece, and
 * differ in what their callback does about a missing piece, a link or an entry of the wrong kind.
 * Those that put an entry in place first make its parents, then unlink a non-folder at the last
 * place, then create with a call that fails if something has appeared there meanwhile. They keep
 * no state between calls.
 */
#include "core/install/below.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace kvr {

namespace {

// Calls fn(path so far, is_last) for each piece of rel below root other than "" and "."; stops
// when fn returns false.
template <class Fn>
void each_piece(const std::filesystem::path& root, std::string_view rel, Fn&& fn) {
  // Collected before the first call, so that the last piece is known even when slashes follow it:
  // "a//b/" gives a, then b with is_last true.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // For "a/b" (3 bytes) start goes 0, 2, 4 and the loop ends; an empty rel gives one empty piece,
  // which is dropped, so fn is never called.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view piece = rel.substr(start, end - start);
    start = end + 1;
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
  }
  std::filesystem::path at = root;
  for (size_t i = 0; i < pieces.size(); ++i) {
    at /= std::string(pieces[i]);
    if (!fn(at, i + 1 == pieces.size())) return;
  }
}

Error link_refused(const std::filesystem::path& at) {
  return message_error(fmt::format("refused to follow the symbolic link {}", at.string()));
}

// Works on the text alone and never looks at the disk. Without pieces the result is root itself.
std::filesystem::path joined(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  each_piece(root, rel, [&](const std::filesystem::path& at, bool) {
    out = at;
    return true;
  });
  return out;
}

}  // namespace

BelowKind below_kind(const std::filesystem::path& root, std::string_view rel) {
  BelowKind kind = BelowKind::None;
  each_piece(root, rel, [&](const std::filesystem::path& at, bool last) {
    struct stat st {};
    // Every failure counts as None, a folder that may not be searched included, not just a missing
    // entry.
    if (::lstat(at.c_str(), &st) != 0) {
      kind = BelowKind::None;
      return false;
    }
    if (last) {
      kind = S_ISDIR(st.st_mode) ? BelowKind::Folder : BelowKind::Other;
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      kind = BelowKind::None;
      return false;
    }
    return true;
  });
  return kind;
}

void make_parents_below(const std::filesystem::path& root, std::string_view rel, bool clear_files) {
  each_piece(root, rel, [&](const std::filesystem::path& at, bool last) {
    // The walk ends before the last piece, so a rel of one piece creates nothing.
    if (last) return false;
    struct stat st {};
    bool missing = ::lstat(at.c_str(), &st) != 0;
    if (missing && errno != ENOENT) throw system_error(errno);
    // Only a regular file gives way. A link is still refused below, and a pipe or device still
    // ends in ENOTDIR.
    if (!missing && clear_files && S_ISREG(st.st_mode)) {
      if (::unlink(at.c_str()) != 0) throw system_error(errno);
      missing = true;
    }
    // Another thread may make the same folder between the lstat and the mkdir, so EEXIST is no
    // failure. The second lstat refreshes st, which was empty or described the deleted file, and
    // the checks below then judge what is really there.
    if (missing) {
      if (::mkdir(at.c_str(), 0777) == 0) return true;
      if (errno != EEXIST || ::lstat(at.c_str(), &st) != 0) throw system_error(errno);
    }
    if (S_ISLNK(st.st_mode)) throw link_refused(at);
    if (!S_ISDIR(st.st_mode)) throw system_error(ENOTDIR);
    return true;
  });
}

void refuse_links_on_the_way(const std::filesystem::path& root, std::string_view rel) {
  each_piece(root, rel, [&](const std::filesystem::path& at, bool last) {
    if (last) return false;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // nothing below a missing piece
    if (S_ISLNK(st.st_mode)) throw link_refused(at);
    // A non-folder ends the walk without an error; a later open through it fails by itself with
    // ENOTDIR.
    return S_ISDIR(st.st_mode);
  });
}

void require_real_below(const std::filesystem::path& root, std::string_view rel, RealKind kind) {
  each_piece(root, rel, [&](const std::filesystem::path& at, bool last) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw system_error(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) throw link_refused(at);
    // Pieces on the way must be folders whatever `kind` asks; `kind` decides for the last one
    // alone.
    const bool want_folder = !last || kind == RealKind::Folder;
    if (want_folder && !S_ISDIR(st.st_mode)) {
      throw system_error(ENOTDIR, fmt::format("{} is not a folder", at.string()));
    }
    if (!want_folder && !S_ISREG(st.st_mode)) {
      throw system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                         fmt::format("{} is not a file", at.string()));
    }
    return true;
  });
}

Fd create_file_below(const std::filesystem::path& root, std::string_view rel, int access,
                     mode_t mode) {
  make_parents_below(root, rel);
  const std::filesystem::path place = joined(root, rel);
  struct stat st {};
  // Unlinked, not truncated: the old file may have a second name as a hard link, and truncating
  // would empty it under that name too. A folder here is left alone, and the open below then fails
  // with EEXIST.
  if (::lstat(place.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(place.c_str()) != 0) {
    throw system_error(errno);
  }
  // O_EXCL with O_NOFOLLOW: a link planted between the unlink and the open fails the open.
  Fd fd(::open(place.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throw system_error(errno);
  return fd;
}

std::optional<Fd> open_own_file_below(const std::filesystem::path& root, std::string_view rel,
                                      int access) {
  try {
    refuse_links_on_the_way(root, rel);
  } catch (const Error&) {
    return std::nullopt;
  }
  // Without following and without blocking (a pipe), so the file looked at is the one opened.
  Fd fd(::open(joined(root, rel).c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // A link count above 1 means that writing here would also change the file under its other name,
  // as with a chunk linked from the store into staging.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return std::nullopt;
  }
  return fd;
}

bool link_file_below(const std::filesystem::path& root, std::string_view rel, int fd) {
  make_parents_below(root, rel);
  const std::filesystem::path place = joined(root, rel);
  struct stat st {};
  if (::lstat(place.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(place.c_str()) != 0) {
    throw system_error(errno);
  }
  // Linked through the descriptor, so the file linked is the one opened and looked at; linkat
  // never follows a link planted at the new name, it fails on it.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  // The entry under /proc/self/fd is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to
  // reach the open file; the flag applies to the old name only.
  if (::linkat(AT_FDCWD, by_fd.c_str(), AT_FDCWD, place.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  // After these errors the caller can still create the file another way. The parents exist by
  // then, and a former non-folder at the place is already gone.
  switch (errno) {
    case EXDEV:
    case EPERM:
    case EMLINK:
    case EOPNOTSUPP:
    case ENOENT:  // no /proc
      return false;
    default:
      throw system_error(errno);
  }
}

void make_runnable_below(const std::filesystem::path& root, std::string_view rel) {
  refuse_links_on_the_way(root, rel);
  const std::filesystem::path place = joined(root, rel);
  // Opened without following and without blocking (a pipe), so the mode changed is the one of
  // the file looked at.
  Fd fd(::open(place.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, ELOOP is how open reports a link as the last piece.
    if (errno == ELOOP) throw link_refused(place);
    if (errno != EACCES) throw system_error(errno);
    // Not readable: checked by lstat instead, then changed by path.
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0) throw system_error(errno);
    if (S_ISLNK(st.st_mode)) throw link_refused(place);
    if ((st.st_mode & 0111) == 0111) return;
    if (::chmod(place.c_str(), (st.st_mode & 07777) | 0755) != 0) throw system_error(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw system_error(errno);
  // Left untouched when all three execute bits are set, so 0711 stays 0711, while 0744 lacks two
  // and goes on.
  if ((st.st_mode & 0111) == 0111) return;
  // The mask drops the file type and keeps the other mode bits; bits are only ever added: 0644
  // becomes 0755 and 0664 becomes 0775.
  if (::fchmod(fd.get(), (st.st_mode & 07777) | 0755) != 0) throw system_error(errno);
}

}  // namespace kvr
