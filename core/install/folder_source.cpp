/*
 * Serves install parts from a local folder, either as one string or block by block into a sink;
 * both ways check the key before a path is built from it and name the part in errors.
 */
#include "core/install/folder_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/install/manifest.hpp"

namespace kvr {

std::string FolderSource::fetch_part(const std::string& key) {
  if (!path_is_safe(key)) throw message_error(fmt::format("unsafe part key {}", key));
  return with_context(fmt::format("read part {}", key),
                      [&] { return read_file(install_file_path(root_, key)); });
}

void FolderSource::fetch_part_into(const std::string& key, BodySink& body) {
  if (!path_is_safe(key)) throw message_error(fmt::format("unsafe part key {}", key));
  with_context(fmt::format("read part {}", key), [&] {
    Fd fd(::open(install_file_path(root_, key).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw system_error(errno);
    // Reached only once the file is open, so a missing part throws before the sink is touched.
    body.begin();
    char block[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw system_error(errno);
      if (n == 0) return;
      // The view points into the block that the next read overwrites.
      body.add(std::string_view(block, size_t(n)));
    }
  });
}

}  // namespace kvr
