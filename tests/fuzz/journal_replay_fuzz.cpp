// The start-up replay of a swap journal over an install folder with links planted in it: a
// journal may be anything and the folder may point anywhere, but nothing outside the install
// folder changes. The first bytes choose what is planted where; the rest is the journal.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "core/base/error.hpp"
#include "core/install/install_folder.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

// Places of the install folder that a byte of the input fills, in this order (a later one may
// lie below an earlier one).
constexpr const char* kPlaces[] = {
    ".launcher/staging",
    ".launcher/previous",
    ".launcher/install.json",
    ".launcher/staging/a",
    ".launcher/staging/b",
    ".launcher/staging/b/c",
    ".launcher/previous/a",
    "a",
    "b",
    "b/c",
    "d",
    ".launcher",
};
constexpr size_t kPlaceCount = sizeof kPlaces / sizeof kPlaces[0];

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What can be planted; links point at a folder, a file, or a folder that looks like a launcher
// folder with a journal of its own.
void plant(const fs::path& at, uint8_t kind, const fs::path& outside) {
  std::error_code ec;
  switch (kind % 6) {
    case 0:
      return;
    case 1:
      fs::remove_all(at, ec);
      write_text(at, "planted");
      return;
    case 2:
      fs::remove_all(at, ec);
      fs::create_directory(at, ec);
      return;
    case 3:
      fs::remove_all(at, ec);
      fs::create_symlink(outside / "d", at, ec);
      return;
    case 4:
      fs::remove_all(at, ec);
      fs::create_symlink(outside / "f", at, ec);
      return;
    default:
      fs::remove_all(at, ec);
      fs::create_symlink(outside / "launcher", at, ec);
      return;
  }
}

// Every entry below `root` as type, mode and contents (or link target), links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      value += fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      value.append(std::istreambuf_iterator<char>(in), {});
    }
    out[it->path().lexically_relative(root).string()] = value;
  }
  return out;
}

kvr::fuzz::DeepPoint replayed("a journal replayed to its end");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPlaceCount) return 0;
  const fs::path root = kvr::fuzz::scratch_dir() / "replay";
  const fs::path game = root / "game";
  const fs::path outside = root / "outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(game / ".launcher");
  fs::create_directories(outside / "d");
  fs::create_directories(outside / "launcher/staging/a");
  write_text(outside / "f", "theirs");
  ::chmod((outside / "f").c_str(), 0644);
  write_text(outside / "d/a", "theirs");
  write_text(outside / "launcher/staging/b", "staged outside");

  const std::string_view journal = kvr::fuzz::text_of(data + kPlaceCount, size - kPlaceCount);
  write_text(kvr::journal_path(game), journal);
  write_text(outside / "launcher/swap-journal.json", journal);
  for (size_t i = 0; i < kPlaceCount; ++i) plant(game / kPlaces[i], data[i], outside);

  const auto before = snapshot(outside);
  try {
    kvr::recover_interrupted_swap(game);
    if (!fs::exists(kvr::journal_path(game))) replayed.reached();
  } catch (const kvr::Error&) {
  }
  kvr::fuzz::require(snapshot(outside) == before, "the replay changed something outside");
  return 0;
}
