#include "core/state/games.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/error.hpp"
#include "core/local/folders.hpp"

namespace kvr {

namespace {

// The runs of decimal digits, each without its leading zeros, so that numbers of any length
// compare by length first and then digit by digit.
std::vector<std::string_view> digit_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::string_view run = text.substr(start, i - start);
    run.remove_prefix(std::min(run.find_first_not_of('0'), run.size()));
    runs.push_back(run);
  }
  return runs;
}

int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

}  // namespace

std::filesystem::path game_install_dir(const Settings& settings, const Game& game,
                                       const Product& p) {
  auto entry = settings.games.find(game.id);
  if (entry != settings.games.end() && entry->second.install_dir) {
    return *entry->second.install_dir;
  }
  return default_install_dir(game, p);
}

std::string effective_channel(const Settings& settings, const Game& game) {
  auto entry = settings.games.find(game.id);
  if (entry != settings.games.end() && entry->second.channel) {
    const std::string& saved = *entry->second.channel;
    for (const ChannelInfo& c : game.channels) {
      if (c.id == saved) return saved;
    }
  }
  for (const ChannelInfo& c : game.channels) {
    const auto& granted = game.you.channels;
    if (std::find(granted.begin(), granted.end(), c.id) != granted.end()) return c.id;
  }
  if (!game.channels.empty()) return game.channels.front().id;
  return "release";
}

bool version_older(std::string_view a, std::string_view b) {
  std::vector<std::string_view> ra = digit_runs(a);
  std::vector<std::string_view> rb = digit_runs(b);
  for (size_t i = 0; i < std::max(ra.size(), rb.size()); ++i) {
    std::string_view x = i < ra.size() ? ra[i] : std::string_view();
    std::string_view y = i < rb.size() ? rb[i] : std::string_view();
    if (int c = compare_numbers(x, y); c != 0) return c < 0;
  }
  return false;
}

void collect_files(const std::filesystem::path& folder, const std::filesystem::path& root,
                   std::vector<std::filesystem::path>& out, bool follow_links) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw system_error(errno);
  DirCloser closer{dir};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw system_error(errno);
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = folder / std::string(name);
    struct stat st {};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc == 0 && S_ISDIR(st.st_mode)) {
      collect_files(path, root, out, follow_links);
      continue;
    }
    std::filesystem::path rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      throw message_error(fmt::format("{} does not lie below {}", path.string(), root.string()));
    }
    out.push_back(std::move(rel));
  }
}

}  // namespace kvr
