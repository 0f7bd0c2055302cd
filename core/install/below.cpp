#include "core/install/below.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/error.hpp"

namespace kvr {

namespace {

// Calls fn(path so far, is_last) for each non-empty piece of rel below root; stops when fn
// returns false.
template <class Fn>
void each_piece(const std::filesystem::path& root, std::string_view rel, Fn&& fn) {
  std::filesystem::path at = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view piece = rel.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    at /= std::string(piece);
    bool last = rel.find_first_not_of('/', start) == std::string_view::npos;
    if (!fn(at, last)) return;
  }
}

}  // namespace

BelowKind below_kind(const std::filesystem::path& root, std::string_view rel) {
  BelowKind kind = BelowKind::None;
  each_piece(root, rel, [&](const std::filesystem::path& at, bool last) {
    struct stat st {};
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

void make_parents_below(const std::filesystem::path& root, std::string_view rel) {
  each_piece(root, rel, [&](const std::filesystem::path& at, bool last) {
    if (last) return false;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) throw system_error(errno);
      if (::mkdir(at.c_str(), 0777) == 0) return true;
      if (errno != EEXIST || ::lstat(at.c_str(), &st) != 0) throw system_error(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      throw message_error(fmt::format("refused to follow the symbolic link {}", at.string()));
    }
    if (!S_ISDIR(st.st_mode)) throw system_error(ENOTDIR);
    return true;
  });
}

}  // namespace kvr
