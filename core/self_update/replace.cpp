/*
 * Swaps a file's content through a synced temporary file and a rename, with one catch block
 * undoing whatever fails up to the rename.
 */
#include "core/self_update/replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/error.hpp"
#include "core/base/files.hpp"

namespace kvr {

void replace_file_keeping_mode(const std::filesystem::path& target, std::string_view bytes) {
  with_context(fmt::format("replace {}", target.string()), [&] {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) throw system_error(errno);
    // A unique name beside the target: on the same file system, so the rename is atomic.
    std::string tmp =
        (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw system_error(errno);
    try {
      // mkostemp creates the file with mode 0600, so without this the renamed image would lose its
      // execute bits.
      if (::fchmod(fd, st.st_mode & 07777) != 0) throw system_error(errno);
      write_all(fd, bytes);
      if (::fsync(fd) != 0) throw system_error(errno);
      int rc = ::close(fd);
      // Cleared before rc is checked, so the catch block does not close the descriptor a second
      // time.
      fd = -1;
      if (rc != 0) throw system_error(errno);
      if (::rename(tmp.c_str(), target.c_str()) != 0) throw system_error(errno);
    } catch (...) {
      if (fd >= 0) ::close(fd);
      ::unlink(tmp.c_str());
      throw;
    }
    // Outside the try block, since after the rename no temporary file is left to remove.
    sync_dir(target.parent_path());
  });
}

}  // namespace kvr
