/*
 * Resolves the launcher's folders afresh from environment variables, the record file and defaults,
 * in that order, and changes the record when a folder is chosen or moved. The record is looked up
 * in the default data folder, never through data_dir(), which itself depends on it. Reading is
 * lenient: a missing file, broken JSON or an unusable path counts as no entry, and the next source
 * applies. Moving the data folder is strict: files are copied and synced, then the new folder is
 * recorded, and only then are old copies removed, so an error before the record leaves the old
 * files in place.
 */
#include "core/local/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace kvr {

namespace {

bool is_absolute_text(std::string_view s) { return !s.empty() && s.front() == '/'; }

// An empty path stands for the current folder, but opendir and stat fail on "". An override
// variable that is set but empty yields such a path.
const char* c_path(const fs::path& p) { return p.empty() ? "." : p.c_str(); }

std::optional<fs::path> password_home() {
  // sysconf may return -1 for "no fixed limit"; the buffer then starts at 16384 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? size_t(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. Doubling stops at 1 MiB, six steps up from 16384; an
    // entry that still does not fit counts as no home.
    if (rc == ERANGE && buf.size() < (size_t(1) << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    // pw_dir points into buf, so the path must be built before buf goes out of scope.
    return fs::path(found->pw_dir);
  }
}

// With no home to be found, paths become relative to the current folder rather than failing.
fs::path user_data_or_here() { return user_data_dir().value_or(fs::path(".")); }

// One of the launcher's own variables; a value that is not UTF-8 counts as unset.
std::optional<fs::path> env_override(const Product& p, std::string_view suffix) {
  const char* v = std::getenv(p.env_var(suffix).c_str());
  if (!v || !json::valid_utf8(v)) return std::nullopt;
  return fs::path(v);
}

// Inode numbers are unique only within one device, so both must match.
bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file as it was when copied; it is removed from the old folder only if still so.
struct CopiedFile {
  fs::path source;
  struct stat before;
};

// The change time also catches edits that keep the size and have the modification time set back.
// Access time is left out because the copy itself reads the file.
bool unchanged(const struct stat& a, const struct stat& b) {
  return same_inode(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Decides which copies are made private. A token file whose name did not match here would be
// copied with its source's permission bits.
bool is_token_file(std::string_view name) {
  for (Environment env : {Environment::Production, Environment::Staging}) {
    if (name == fmt::format("sign-in-{}.token", environment_name(env))) return true;
  }
  return false;
}

// Copies contents and permission bits. A private file (the sign-in token) is 0600 from the
// moment it exists, so its bytes are never readable by others, not even briefly.
struct stat copy_file_to(const fs::path& from, const fs::path& to, bool private_file) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) throw system_error(errno);
  struct stat st;
  // Taken before the first byte is read, so a write during the copy makes the file differ from
  // this record and remove_copied leaves it in the old folder.
  if (::fstat(in.get(), &st) != 0) throw system_error(errno);
  mode_t mode = private_file ? 0600 : (st.st_mode & 07777);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) throw system_error(errno);
  // An existing target keeps its old bits through open: set them before any byte is written.
  if (::fchmod(out.get(), mode) != 0) throw system_error(errno);
  for (;;) {
    // With a null offset sendfile advances the input's own position, so each round continues where
    // the last ended. One call may send less than asked; only 0 means end of file.
    ssize_t n = ::sendfile(out.get(), in.get(), nullptr, size_t(1) << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) break;
  }
  // The old copy is removed later; the new one must be on disk first.
  if (::fsync(out.get()) != 0) throw system_error(errno);
  out.close();
  return st;
}

std::vector<CopiedFile> copy_top_level_files(const fs::path& from, const fs::path& to) {
  // The unique_ptr closes the folder also when a copy below throws.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(c_path(from)), ::closedir);
  if (!dir) throw system_error(errno).add_context(fmt::format("read {}", from.string()));
  std::vector<CopiedFile> copied;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without this reset an old errno would look like a failed read.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) throw system_error(errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path source = from / name;
    bool regular = e->d_type == DT_REG;
    // Some file systems do not report the type. lstat, not stat, keeps a link to a file from
    // counting as regular, and a file that has vanished is skipped.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(source.c_str(), &st) != 0) continue;
      regular = S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    // A single failed copy ends the whole move here, before anything is recorded or removed.
    // Copies already made stay in the target.
    struct stat before = with_context(fmt::format("copy {}", source.string()), [&] {
      return copy_file_to(source, to / name, is_token_file(name));
    });
    copied.push_back({source, before});
  }
  // Syncing a file does not by itself make its name in the folder durable, so the folder is synced
  // as well.
  sync_dir(to);
  return copied;
}

// Removes what was copied, except the record file and anything changed since its copy.
void remove_copied(const std::vector<CopiedFile>& copied, const fs::path& record) {
  // The record may lie in the folder being emptied, when that is the default data folder. Deleting
  // it would lose the choice just stored. It is recognised by inode, so another spelling of its
  // path does not matter.
  struct stat rec;
  bool has_record = ::stat(record.c_str(), &rec) == 0;
  for (const CopiedFile& c : copied) {
    struct stat now;
    // A file that is gone, or has been replaced by a link or folder, is left alone.
    if (::lstat(c.source.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) continue;
    if (has_record && same_inode(now, rec)) continue;
    if (!unchanged(c.before, now)) continue;
    ::unlink(c.source.c_str());
  }
}

}  // namespace

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::optional(fs::path(home)) : password_home();
}

std::optional<fs::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && is_absolute_text(xdg)) return fs::path(xdg);
  std::optional<fs::path> base = home_dir();
  if (!base) return std::nullopt;
  return *base / ".local/share";
}

// "/a/b" gives the pieces "a" and "b" and passes. "/" and "/a/" both end in an empty piece and
// fail.
bool plain_absolute_path(std::string_view text) {
  if (!is_absolute_text(text) || !is_storable_folder_text(text)) return false;
  size_t at = 1;
  for (;;) {
    size_t end = std::min(text.find('/', at), text.size());
    std::string_view piece = text.substr(at, end - at);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == text.size()) return true;
    at = end + 1;
  }
}

bool is_storable_folder_text(std::string_view text) { return !has_control_character(text); }

// Purely textual: no link is resolved and ".." is kept, so "/a/../b" differs from "/b". An empty
// component is what a trailing "/" yields when a path is iterated.
bool same_components(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
      if (!c.empty() && c != ".") out.push_back(c);
    }
    return out;
  };
  return parts(a) == parts(b);
}

std::optional<std::string> data_dir_variable_in_force(const Product& p) {
  if (!env_override(p, "DATA_DIR")) return std::nullopt;
  return p.env_var("DATA_DIR");
}

fs::path data_dir(const Product& p) {
  // The variable's value is taken as it stands, while a recorded folder has already been checked
  // to be absolute.
  if (auto dir = env_override(p, "DATA_DIR")) return *dir;
  if (auto dir = read_folders_key("DataDir", p)) return *dir;
  return user_data_or_here() / p.folders.data;
}

fs::path library_dir(const Product& p) {
  if (auto dir = env_override(p, "DATA_DIR")) return *dir / p.folders.library;
  // A recorded library stays put when the data folder changes; without a record it follows
  // data_dir().
  if (auto dir = read_folders_key("LibraryDir", p)) return *dir;
  return data_dir(p) / p.folders.library;
}

fs::path game_data_dir(const Game& game, const Product& p) {
  fs::path base = env_override(p, "GAME_DATA_DIR").value_or(user_data_or_here());
  return base / game.folders.data;
}

fs::path default_install_dir(const Game& game, const Product& p) {
  return install_dir_in(library_dir(p), game);
}

fs::path install_dir_in(const fs::path& parent, const Game& game) {
  std::string name = folder_name_for(game.name);
  return parent / (name.empty() ? game.id : name);
}

bool acceptable_install_dir(std::string_view dir, const Product& p) {
  return plain_absolute_path(dir) && json::valid_utf8(dir) && !holds_launcher_folder(dir, p);
}

// Only this direction is refused: with the library at "/d/games", both "/d" and "/d/games" count,
// but "/d/games/x" does not, since default install folders lie there.
bool holds_launcher_folder(const fs::path& folder, const Product& p) {
  std::vector<fs::path> kept{data_dir(p), library_dir(p)};
  if (auto home = home_dir()) kept.push_back(*home);
  return std::any_of(kept.begin(), kept.end(),
                     [&](const fs::path& other) { return lies_within(other, folder); });
}

std::string folder_name_for(std::string_view name) {
  std::string kept;
  auto keep = [&](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
        c == '-' || c == '_') {
      kept += c;
    }
  };
  // "A & B: C" becomes "A  and  B C" here: the "&" brings its own spaces and the ":" is dropped.
  // The second pass below makes it "A and B C".
  for (char c : name) {
    if (c == '&') {
      kept += " and ";
    } else {
      keep(c);
    }
  }
  std::string out;
  size_t i = 0;
  // Copies word by word, adding a space only before a word that follows another, which trims both
  // ends as well.
  while (i < kept.size()) {
    if (kept[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = kept.find(' ', i);
    if (end == std::string::npos) end = kept.size();
    if (!out.empty()) out += ' ';
    out.append(kept, i, end - i);
    i = end;
  }
  return out;
}

// Using data_dir() here would recurse without end, since it reads this file to find its answer.
fs::path folders_file_path(const Product& p) {
  return user_data_or_here() / p.folders.data / "folders.json";
}

std::optional<fs::path> read_folders_key(std::string_view key, const Product& p) {
  std::string bytes;
  try {
    bytes = read_file(folders_file_path(p));
  } catch (const Error&) {
    return std::nullopt;
  }
  return json_string_field(bytes, key);
}

std::optional<fs::path> json_string_field(std::string_view text, std::string_view key) {
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  // Valid JSON may still be an array or a bare value, which has no members to look up.
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // The file can be edited by hand, so its text is checked again on reading; a relative path would
  // otherwise depend on the current folder.
  if (!is_absolute_text(s) || !is_storable_folder_text(s)) return std::nullopt;
  return fs::path(s);
}

std::string update_folders_json(std::string_view text, const std::optional<std::string>& library,
                                const std::optional<std::string>& data) {
  json::Value obj = json::Value::object();
  // obj is replaced only after a successful parse that gave an object, so in all other cases it is
  // still the empty object.
  try {
    json::Value v = json::parse(text);
    if (v.is_object()) obj = std::move(v);
  } catch (const Error&) {
    // Not JSON: start over from an empty record.
  }
  // An absent folder leaves the existing member as it is. A relative one is skipped silently here;
  // store_folders rejects it with an error first.
  if (library && is_absolute_text(*library)) obj["LibraryDir"] = *library;
  if (data && is_absolute_text(*data)) obj["DataDir"] = *data;
  json::Writer w(2);
  w.value(obj);
  return w.take();
}

void store_folders(const std::optional<fs::path>& library, const std::optional<fs::path>& data,
                   const Product& p) {
  // Both folders are checked before the file is touched, so a bad second one cannot leave the
  // first recorded alone.
  for (const auto* dir : {&library, &data}) {
    if (*dir && !is_absolute_text((*dir)->native())) throw message_error("choose a full path");
  }
  fs::path file = folders_file_path(p);
  std::string current;
  try {
    current = read_file(file);
  } catch (const Error&) {
    // A missing or unreadable record counts as empty.
  }
  auto text = [](const std::optional<fs::path>& dir) -> std::optional<std::string> {
    if (!dir) return std::nullopt;
    return json::lossy_utf8(dir->native());
  };
  // The current text is passed through so that setting one folder keeps the other, along with any
  // members this code does not know.
  write_atomic(file, update_folders_json(current, text(library), text(data)));
}

void move_data_folder(const fs::path& target, const Product& p,
                      const std::function<void()>& before_cleanup) {
  if (!is_absolute_text(target.native())) throw message_error("choose a full path");
  fs::path old = data_dir(p);
  if (same_components(old, target)) return;
  // The target must exist before the comparison below, which needs its inode.
  with_context(fmt::format("create {}", target.string()), [&] { create_dirs(target); });

  // The same folder under another spelling ("..", a symbolic link): copying it onto itself and
  // then removing the "old" files would lose them all.
  struct stat old_st, new_st;
  bool old_exists = ::stat(c_path(old), &old_st) == 0;
  if (old_exists && ::stat(target.c_str(), &new_st) == 0 && same_inode(old_st, new_st)) return;

  std::vector<CopiedFile> copied;
  // When the old folder does not exist there is nothing to copy, and the move only records the
  // target.
  if (old_exists && S_ISDIR(old_st.st_mode)) copied = copy_top_level_files(old, target);

  // Reached only when every copy has succeeded. If storing throws, the old files are all still
  // there.
  store_folders(std::nullopt, target, p);
  if (before_cleanup) before_cleanup();
  // Must come after the record: until then a fresh start would still look for its files in the old
  // folder.
  remove_copied(copied, folders_file_path(p));
}

// Follows data_dir() at the time of the call, as log_path does, so a path kept from before
// move_data_folder still names the old folder.
fs::path catalogue_path(Environment env, const Product& p) {
  return data_dir(p) / fmt::format("catalogue-{}.json", environment_name(env));
}

fs::path log_path(const Product& p) { return data_dir(p) / "launcher.log"; }

}  // namespace kvr
