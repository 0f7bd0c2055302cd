#include "core/local/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/local/folders.hpp"

namespace kvr {

namespace {

// Two threads rotating at once would remove the copy the other just made.
std::mutex log_mutex;

int64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace

void append_log(std::string_view message, const Product& p) {
  fs::path log = log_path(p);
  fs::path old = log;
  old.replace_extension("log.old");
  const char* path = log.c_str();
  std::string line = fmt::format("[{}] {}\n", unix_seconds(), message);

  std::lock_guard lock(log_mutex);
  try {
    create_dirs(log.parent_path());
  } catch (const Error&) {
    // The open below fails too and the line is dropped; there is nowhere to report it.
  }
  struct stat st;
  if (::stat(path, &st) == 0 && uint64_t(st.st_size) > kLogRotateBytes) {
    ::unlink(old.c_str());
    ::rename(path, old.c_str());
  }
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Append mode: lines of other processes land after ours, never over them.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(size_t(n));
  }
  ::close(fd);
}

}  // namespace kvr
