#include "core/install/folder_source.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/manifest.hpp"

namespace kvr {

std::string FolderSource::fetch_part(const std::string& key) {
  if (!path_is_safe(key)) throw message_error(fmt::format("unsafe part key {}", key));
  return with_context(fmt::format("read part {}", key),
                      [&] { return read_file(install_file_path(root_, key)); });
}

}  // namespace kvr
