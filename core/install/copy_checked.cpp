/*
 * Copies an install folder to a new place and reads the source without changing it.
 * copy_install_checked first refuses a target that overlaps the source or already holds something,
 * because a failed copy is undone by deleting the whole target. copy_tree then descends folder by
 * folder, passing regular files to copy_regular_file and, when links are kept, links to copy_link.
 * Given a manifest, the copy must also have the listed file lengths before its runnable files are
 * made runnable.
 */
#include "core/install/copy_checked.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/install/chunk_store.hpp"
#include "core/install/manifest.hpp"
#include "core/local/log.hpp"

namespace kvr {

namespace {

// Lets a unique_ptr close the listing when an exception leaves copy_tree; a null pointer from a
// failed opendir never reaches it.
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Contents by the kernel's copy where it can, by reading and writing where it cannot (another
// file system on an older kernel, a special file system).
void copy_contents(int in, int out) {
  // Once false it stays false for the rest of this file, and only then is the buffer allocated.
  bool kernel_copy = true;
  std::unique_ptr<char[]> buffer;
  constexpr size_t kStep = 1 << 20;
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      // Null offsets make the call use and advance the positions of both descriptors, so the read
      // and write path can take over in mid-file without losing or repeating bytes.
      n = ::copy_file_range(in, nullptr, out, nullptr, kStep, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kStep);
      n = ::read(in, buffer.get(), kStep);
      if (n > 0) write_all(out, std::string_view(buffer.get(), size_t(n)));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) return;
  }
}

void copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw system_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw system_error(errno);
  const mode_t mode = st.st_mode & 07777;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) throw system_error(errno);
  copy_contents(in.get(), out.get());
  // The mode given to open passed through the umask; the copy gets the source's bits exactly.
  if (::fchmod(out.get(), mode) != 0) throw system_error(errno);
  out.close();
}

// The link again, with its target text byte for byte (a game's "libX.so -> libX.so.1").
void copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  // readlink neither reports a cut text nor ends it with a zero byte, so a full buffer may mean
  // more to come: 255 bytes fit, while 256 fill it and are read again with 512.
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(from.c_str(), text.data(), text.size());
    if (n < 0) throw system_error(errno);
    if (size_t(n) < text.size()) {
      text.resize(size_t(n));
      break;
    }
    text.resize(text.size() * 2);
  }
  if (::symlink(text.c_str(), to.c_str()) != 0) throw system_error(errno);
}

// A target must be new or an empty folder, so that removing it after a failure loses nothing.
void check_target(const std::string& name, const std::filesystem::path& source,
                  const std::filesystem::path& target) {
  // Refused both ways: a target inside the source would be walked as part of it, and a target
  // holding the source would take the original along when remove_target runs.
  if (lies_within(target, source) || lies_within(source, target)) {
    throw message_error(fmt::format(
        "The new place of {} can't be inside its current folder, or hold it. Choose a folder "
        "outside it.",
        name));
  }
  struct stat st {};
  // stat follows links, so a link to an empty folder passes. Any failure counts as a new place,
  // and copy_tree reports it if the folder can't be created.
  if (::stat(target.c_str(), &st) != 0) return;
  std::error_code ec;
  if (!S_ISDIR(st.st_mode) || !std::filesystem::is_empty(target, ec) || ec) {
    throw message_error(fmt::format(
        "{} isn't empty. Choose a folder that is empty or doesn't exist yet.", target.string()));
  }
}

// A failed removal is only logged, so that the caller still gets the error that ended the copy.
void remove_target(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (ec)
    append_log(fmt::format("remove {} after a failed copy: {}", target.string(), ec.message()));
}

}  // namespace

void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
               CopyLinks links) {
  // Made before the source is listed, so empty folders are copied too.
  with_context(fmt::format("create {}", target.string()), [&] { create_dirs(target); });
  std::unique_ptr<DIR, DirClose> dir(::opendir(source.c_str()));
  if (!dir) {
    // Taken before any formatting, which could change errno.
    Error e = system_error(errno);
    e.add_context(fmt::format("read {}", source.string()));
    throw e;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw system_error(errno);
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto from = source / name;
    const auto to = target / name;
    unsigned char type = entry->d_type;
    // Some file systems leave the type out of the listing. lstat is used so that a link is still
    // seen as a link and not as what it points to.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) throw system_error(errno);
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;  // pipes, sockets and devices
    }
    if (type == DT_REG) {
      with_context(fmt::format("copy {}", to.string()), [&] { copy_regular_file(from, to); });
    } else if (type == DT_DIR) {
      // Each level keeps its own listing open while the levels below it are copied.
      copy_tree(from, to, links);
    } else if (type == DT_LNK && links == CopyLinks::Keep) {
      with_context(fmt::format("copy {}", to.string()), [&] { copy_link(from, to); });
    }
    // Pipes, sockets and devices stay behind, and links unless kept.
  }
}

void copy_install_checked(const std::string& name, const std::filesystem::path& source,
                          const std::filesystem::path& target, const Manifest* manifest,
                          CopyLinks links) {
  check_target(name, source, target);
  try {
    copy_tree(source, target, links);
  } catch (const Error&) {
    remove_target(target);
    throw;
  }
  // Without a manifest there is nothing to compare with, and a copy that ended without an error is
  // accepted.
  if (!manifest) return;
  // A listed file that is a link in the source has no copy when links are not kept, so it fails
  // here as missing.
  if (!install_sizes_match(target, *manifest)) {
    remove_target(target);
    throw message_error(
        fmt::format("The copy of {} didn't match. The original folder was left as it was.", name));
  }
  // By now the copy is complete, so a failure to set modes is logged and the copy stays.
  try {
    make_runnable(target, *manifest);
  } catch (const Error& e) {
    append_log(fmt::format("make runnable in {}: {}", target.string(), e.text()));
  }
}

}  // namespace kvr
