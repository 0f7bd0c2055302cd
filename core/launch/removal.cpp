/*
 * Deletes the launcher's side of a removal, leaving the order of the steps to the caller. Finding
 * the AppImage and testing its folder change nothing, so they belong before any deletion;
 * remove_own_files belongs last. Save folders and the launcher's own files are removed as far as
 * possible, while a failure to delete the AppImage is thrown.
 */
#include "core/launch/removal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/api/token_store.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/desktop/desktop_entry.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"
#include "core/local/settings.hpp"

namespace kvr {
namespace fs = std::filesystem;

namespace {

// An AppImage is an ELF file with "AI" and its type (1 or 2) at offset 8.
bool carries_appimage_mark(int fd) {
  unsigned char head[11] = {};
  ssize_t n;
  do {
    // A file shorter than 11 bytes gives a short read and so fails the size test below.
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof head) && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' &&
         head[3] == 'F' && head[8] == 'A' && head[9] == 'I' && (head[10] == 1 || head[10] == 2);
}

// False when the file is still there.
bool remove_file(const fs::path& file) { return ::unlink(file.c_str()) == 0 || errno == ENOENT; }

}  // namespace

std::optional<fs::path> running_appimage() {
  const char* value = std::getenv("APPIMAGE");
  if (value == nullptr || *value != '/' || !json::valid_utf8(value)) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type and mark are then read through this
  // one descriptor, so both describe the same file even if the path is replaced meanwhile.
  Fd fd(::open(value, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!carries_appimage_mark(fd.get())) return std::nullopt;
  return fs::path(value);
}

void check_appimage_removable(const fs::path& appimage) {
  const fs::path folder = appimage.parent_path();
  // Unlinking needs write and search permission on the folder, not on the file: a read-only
  // AppImage in a writable folder passes.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throw system_error(errno);
}

void remove_save_folders(const Game& game, const Product& p) {
  const fs::path data = game_data_dir(game, p);
  for (const std::string& name : game.folders.saves) {
    // A fresh error for each name lets the loop go on after a failure. A save folder that does not
    // exist sets no error and is not logged.
    std::error_code ec;
    // remove_all takes a link for what it is and never walks through one.
    fs::remove_all(data / name, ec);
    if (ec) {
      append_log(
          fmt::format("remove_launcher: saves {} stay: {}", (data / name).string(), ec.message()),
          p);
    }
  }
}

void remove_launcher_files(const Product& p) {
  // All paths are worked out before the first deletion. data_dir() reads "folders.json", so a path
  // computed after that file is gone could point at the default folder instead of the recorded
  // one.
  const fs::path files[] = {
      settings_path(p),
      catalogue_path(Environment::Production, p),
      catalogue_path(Environment::Staging, p),
      token_file_path(Environment::Production, p),
      token_file_path(Environment::Staging, p),
      log_path(p),
      folders_file_path(p),
  };
  // The log is among them, so a file that stays is not logged: that would begin a new log.
  for (const fs::path& file : files) (void)remove_file(file);
}

void remove_own_files(const fs::path& appimage, const Product& p) {
  // Unlike remove_file, this treats a missing AppImage as an error.
  if (::unlink(appimage.c_str()) != 0) throw system_error(errno);
  const fs::path entry = applications_dir() / (p.ids.bundle_identifier + ".desktop");
  if (!remove_file(entry)) {
    append_log(fmt::format("remove_launcher: {} stays: {}", entry.string(),
                           std::error_code(errno, std::generic_category()).message()),
               p);
  }
}

}  // namespace kvr
