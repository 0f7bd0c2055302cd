/*
 * Finds the file to start for an installed game by trying the catalogue's candidates in order and
 * taking the first that exists and really lies in the install folder. A candidate is checked as
 * text, joined to the folder and then checked again with its links resolved. One that is an ".app"
 * folder is searched through its property list, or failing that its sole program file. A candidate
 * that fails leads on to the next, and no match gives an empty answer.
 */
#include "core/desktop/installed_executable.hpp"

#include <system_error>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/install/manifest.hpp"

namespace kvr {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// Whether `path`, with every link and ".." resolved, is `folder` or lies below it; false when
// either cannot be resolved.
bool resolves_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path inner = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path outer = fs::canonical(folder, ec);
  if (ec) return false;
  // Paths are compared piece by piece, not as text, so "/games/ab" does not count as inside
  // "/games/a".
  auto it = inner.begin();
  for (const fs::path& piece : outer) {
    if (it == inner.end() || *it != piece) return false;
    ++it;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

fs::path join_relative_path(const fs::path& folder, std::string_view relative) {
  fs::path out = folder;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    // Empty pieces are dropped, so "/bin//x" lands at bin/x below the folder, where appending it
    // whole would replace the folder. A ".." piece is kept, so the caller must have ruled it out.
    if (end > start) out /= fs::path(std::string(relative.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> plist_string_value(std::string_view text, std::string_view key) {
  std::string key_tag = "<key>" + std::string(key) + "</key>";
  size_t at = text.find(key_tag);
  if (at == std::string_view::npos) return std::nullopt;
  at += key_tag.size();
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  size_t open = text.find(kOpen, at);
  // Only white space may stand between the key and its string. Otherwise a key with another kind
  // of value would pick up the string of a later key.
  if (open == std::string_view::npos || !trim(text.substr(at, open - at)).empty()) {
    return std::nullopt;
  }
  size_t begin = open + kOpen.size();
  size_t close = text.find(kClose, begin);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(trim(text.substr(begin, close - begin)));
  value = replace_all(std::move(value), "&lt;", "<");
  value = replace_all(std::move(value), "&gt;", ">");
  value = replace_all(std::move(value), "&quot;", "\"");
  value = replace_all(std::move(value), "&apos;", "'");
  // "&amp;" must come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand
  // first would turn it into "<".
  return replace_all(std::move(value), "&amp;", "&");
}

std::optional<fs::path> bundle_executable(const fs::path& bundle) {
  const fs::path contents = bundle / "Contents";
  const fs::path macos = contents / "MacOS";
  std::optional<std::string> name;
  try {
    name = plist_string_value(read_file(contents / "Info.plist"), "CFBundleExecutable");
  } catch (const Error&) {
    // An unreadable Info.plist names nothing; the folder listing below decides.
  }
  // The name must be a single piece, since a slash or ".." would lead out of the MacOS folder. A
  // name that fails, or names no regular file, falls through to the listing.
  if (name && !name->empty() && name->find('/') == std::string::npos && *name != "..") {
    fs::path named = macos / *name;
    if (regular_file(named)) return named;
  }
  std::error_code ec;
  fs::directory_iterator it(macos, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (regular_file(it->path())) files.push_back(it->path());
  }
  // With several files nothing tells which one is the program, so none is chosen.
  if (files.size() == 1) return files.front();
  return std::nullopt;
}

std::optional<fs::path> installed_executable(const Game& game, const fs::path& install_dir) {
  if (!game.linux) return std::nullopt;
  for (const std::string& candidate : game.linux->executables) {
    // From the catalogue or an older launcher: it must stay inside, as manifest paths do.
    if (!path_is_safe(candidate)) continue;
    fs::path path = join_relative_path(install_dir, candidate);
    // A link planted in the folder must not make the launcher run a file from elsewhere; the
    // View's installed flag uses this same answer, so both agree.
    if (regular_file(path)) {
      // The path is returned as joined, not in its resolved form; resolving serves the check
      // alone.
      if (resolves_inside(path, install_dir)) return path;
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(path, ec) && path.extension() == ".app") {
      // The bundle's file gets the same check, since the bundle or a folder in it may itself be a
      // link.
      auto inside = bundle_executable(path);
      if (inside && resolves_inside(*inside, install_dir)) return inside;
    }
  }
  return std::nullopt;
}

}  // namespace kvr
