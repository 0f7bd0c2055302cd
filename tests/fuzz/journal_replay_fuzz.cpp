// The start-up repair (recover_install_folders) of a swap journal over an install folder with
// links planted in it, beside a folder of a game never installed: a journal may be anything and
// the folder may point anywhere, but nothing outside the install folder changes, only the
// folder with the journal can fail, and no folder is made for the game never installed. After
// a replay to its end, the record reads back (read_install_index) as the journal's index, or as
// the empty record when a path of that index breaks the path rule; a journal of the build the
// record names (a repair) leaves "previous" as it was and nothing discarded. The first bytes
// choose what is planted where; the rest is the journal.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

// Places of the install folder that a byte of the input fills, in this order (a later one may
// lie below an earlier one).
constexpr const char* kPlaces[] = {
    ".launcher/staging",
    ".launcher/previous",
    ".launcher/discarded",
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
// folder with a journal of its own; the last kind is a record of build "2" (the install record
// of the build a journal of build "2" repairs).
void plant(const fs::path& at, uint8_t kind, const fs::path& outside) {
  std::error_code ec;
  switch (kind % 7) {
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
    case 5:
      fs::remove_all(at, ec);
      fs::create_symlink(outside / "launcher", at, ec);
      return;
    default:
      fs::remove_all(at, ec);
      write_text(at, R"({"build":"2","files":{}})");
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
kvr::fuzz::DeepPoint record_read("the replayed record read back with a build and files");
kvr::fuzz::DeepPoint repair_replayed("a repair replayed, the earlier build kept");

// The record as read_install_index must give it: the index, unless one of its paths breaks the
// path rule.
kvr::InstallIndex as_read(const kvr::InstallIndex& index) {
  try {
    if (index.manifest) kvr::check_manifest_paths(index.manifest->files);
  } catch (const kvr::Error&) {
    return {};
  }
  for (const auto& [path, file] : index.files) {
    if (!kvr::path_is_safe(path)) return {};
  }
  return index;
}

void check_record(const fs::path& game, const kvr::Journal& journal) {
  const kvr::InstallIndex record = kvr::read_install_index(game);
  kvr::fuzz::require(record == as_read(journal.index),
                     "the record read back is not the journal's index");
  if (record.build && !record.files.empty()) record_read.reached();
}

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
  const fs::path never_installed = root / "never-installed";
  const bool journal_there = fs::is_regular_file(fs::symlink_status(kvr::journal_path(game)));
  std::optional<kvr::Journal> parsed;
  try {
    parsed = kvr::json::read<kvr::Journal>(journal);
  } catch (const kvr::Error&) {
  }
  // A journal of the build the record names repairs it: what "previous" holds stays.
  const bool repair = parsed && kvr::read_install_index(game).build == parsed->build;
  const auto previous = snapshot(kvr::previous_dir(game));
  const auto failures = kvr::recover_install_folders({game, never_installed});
  kvr::fuzz::require(failures.size() <= 1 && (failures.empty() || failures[0].first == game),
                     "the repair failed for a folder without a journal");
  kvr::fuzz::require(!fs::exists(fs::symlink_status(never_installed)),
                     "the repair made a folder for a game never installed");
  kvr::fuzz::require(snapshot(outside) == before, "the replay changed something outside");
  if (failures.empty() && journal_there && !fs::exists(kvr::journal_path(game))) {
    kvr::fuzz::require(parsed.has_value(), "a journal replayed that does not read");
    replayed.reached();
    check_record(game, *parsed);
    if (repair) {
      kvr::fuzz::require(snapshot(kvr::previous_dir(game)) == previous,
                         "a repair changed the earlier build");
      kvr::fuzz::require(!fs::exists(fs::symlink_status(kvr::launcher_dir(game) / "discarded")),
                         "a repair kept what it discarded");
      repair_replayed.reached();
    }
  }
  return 0;
}
