/*
 * Builds the text of the launcher's desktop entry and of game shortcuts, and writes the icon and
 * the shortcuts into the user's folders. The text builders throw on a bad value instead of
 * returning part of an entry, and escape what they accept, with two layers for the Exec command.
 * create_shortcut ties the steps together: it finds the desktop folder, tries to install the icon,
 * picks a command and writes the file. Folders come from the environment, the home folder and
 * user-dirs.dirs, which is parsed here as plain text and never run as shell code.
 */
#include "core/desktop/desktop_entry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"

namespace kvr {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

// A value of the entry must be one line of valid text: a line feed would start a key of its own.
void check_value(std::string_view field, std::string_view value) {
  if (has_control_character(value)) {
    throw message_error(fmt::format("the desktop entry's {} holds a control character", field));
  }
  if (!json::valid_utf8(value)) {
    throw message_error(fmt::format("the desktop entry's {} is not valid text", field));
  }
}

// A string value: backslashes escaped, and blanks at either end kept as "\s", which a reader
// would otherwise trim.
std::string string_value(std::string_view value) {
  std::string out;
  // Only the outer blanks are escaped: " a b " has first 1 and last 3, so positions 0 and 4 become
  // "\s" and the blank at 2 stays.
  const size_t first = value.find_first_not_of(' ');
  const size_t last = value.find_last_not_of(' ');
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ' ' && (first == std::string_view::npos || i < first || i > last)) {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

// One argument of Exec inside double quotes: '"', '`', '$' and '\' get a backslash, and '%'
// is doubled so that it is no field code.
std::string quoted_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The backslash goes before its character, the second "%" after it: a$b% becomes "a\$b%%" with
    // its quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

// The Exec value of the given arguments, then escaped as any string value.
std::string exec_value(std::initializer_list<std::string_view> quoted, std::string_view tail) {
  std::string line;
  for (std::string_view arg : quoted) {
    if (!line.empty()) line += ' ';
    line += quoted_argument(arg);
  }
  std::string out;
  // A reader undoes the string escapes before it looks at the quoting, so every backslash made by
  // quoting is doubled: "$" is "\$" after quoting and "\\$" in the file, and a backslash in a path
  // ends up as four. Blanks at the ends need no care, as the line starts and ends with a quote.
  // The tail is added as it is, so callers must pass text that needs no escaping.
  for (char c : line) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + " " + std::string(tail);
}

// The scheme is put into the MimeType line unescaped, so this test is what keeps ";" and line
// breaks out of that list.
bool url_scheme_ok(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool deep_link_id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The icon line's path, when one is given and is not blank.
std::optional<std::string> icon_value(const std::optional<std::string>& icon) {
  // A blank icon is dropped before the check, so one holding just a line feed leaves out the Icon
  // line instead of failing the entry.
  if (!icon || icon->find_first_not_of(kSpace) == std::string::npos) return std::nullopt;
  check_value("icon", *icon);
  return string_value(*icon);
}

std::string running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A failed read gives an empty text and no exception, which lets shortcut_command fall back to
  // the launcher's name.
  return ec ? std::string() : json::lossy_utf8(exe.native());
}

// A shortcut must start something: an empty "APPIMAGE" is passed over for the executable.
std::string shortcut_command(const Product& p) {
  const char* appimage = std::getenv("APPIMAGE");
  // Inside an AppImage the running executable lies in a temporary mount that is gone after exit,
  // so the image's own path is preferred. One that is not valid UTF-8 is passed over, because
  // check_value would refuse it and no shortcut could be made.
  if (appimage && *appimage && json::valid_utf8(appimage)) return appimage;
  std::string exe = running_executable();
  return exe.empty() ? p.launcher_name : exe;
}

std::optional<fs::path> config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME would depend on the working directory, so it is ignored in favour
  // of ".config" in the home folder.
  if (xdg && *xdg == '/') return fs::path(xdg);
  std::optional<fs::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace

std::string desktop_entry_text(std::string_view name, std::string_view comment,
                               std::string_view command, const std::optional<std::string>& icon,
                               std::string_view window_class, std::string_view scheme) {
  check_value("name", name);
  check_value("comment", comment);
  check_value("command", command);
  check_value("window class", window_class);
  if (!url_scheme_ok(scheme)) throw message_error(fmt::format("bad URL scheme {}", scheme));
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += fmt::format("Name={}\nComment={}\n", string_value(name), string_value(comment));
  // "%u" is the field code replaced by the link being opened. As the tail it stays outside the
  // quotes and its "%" is not doubled: /opt/k v gives Exec="/opt/k v" %u.
  out += fmt::format("Exec={}\n", exec_value({command}, "%u"));
  if (auto line = icon_value(icon)) out += fmt::format("Icon={}\n", *line);
  out += "Terminal=false\nCategories=Game;\n";
  out += fmt::format("StartupWMClass={}\n", string_value(window_class));
  out += fmt::format("MimeType=x-scheme-handler/{};\n", scheme);
  return out;
}

std::string shortcut_entry_text(std::string_view name, std::string_view command,
                                std::string_view game_id, const std::optional<std::string>& icon) {
  check_value("name", name);
  check_value("command", command);
  // The deep-link parser takes only these ids, so the link needs no quoting.
  if (!deep_link_id_ok(game_id)) throw message_error(fmt::format("bad game id {}", game_id));
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += fmt::format("Name={}\n", string_value(name));
  // The link is a fixed second argument here, so the entry has no field code and opens the same
  // game each time.
  out += fmt::format("Exec={}\n", exec_value({command}, fmt::format("kvr://game/{}", game_id)));
  if (auto line = icon_value(icon)) out += fmt::format("Icon={}\n", *line);
  out += "Terminal=false\nCategories=Game;\n";
  return out;
}

fs::path applications_dir() {
  return user_data_dir().value_or(fs::path(".") / ".local/share") / "applications";
}

fs::path icon_file(const Product& p) {
  return user_data_dir().value_or(fs::path(".") / ".local/share") / "icons/hicolor/scalable/apps" /
         (p.ids.bundle_identifier + ".svg");
}

fs::path install_icon(const Product& p) {
  const fs::path file = icon_file(p);
  create_dirs(file.parent_path());
  write_atomic(file, product_logo_svg());
  return file;
}

std::string launcher_command() {
  // Unlike shortcut_command, this has no last fallback to the launcher's name, so a caller must
  // expect an empty text.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && json::valid_utf8(appimage)) {
    return appimage;
  }
  return running_executable();
}

namespace {

// Whether a "/"-separated path has a ".." piece.
bool has_parent_piece(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    // Whole pieces are compared, so "a/../b" is caught and "a..b" passes. Capping npos at the size
    // makes the text after the last slash a piece too; start then moves past the size and ends the
    // loop.
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<fs::path> user_dirs_value(std::string_view text, std::string_view key,
                                        const fs::path& home) {
  // Kept across lines: a line that fails a test below is skipped and leaves an earlier valid value
  // in place.
  std::optional<fs::path> found;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    // On a blank line the search gives npos; capped at the line's size, it removes everything,
    // where remove_prefix with npos would be undefined.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // The key test matches a prefix only. Asking for "=" next, after optional blanks, rejects a
    // longer key such as XDG_DESKTOP_DIR_OLD.
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with('"')) continue;
    // The quoted value; a backslash keeps the character after it.
    std::string value;
    bool closed = false;
    // Starts behind the opening quote and ignores whatever follows the closing one. A backslash
    // that ends the line has nothing to keep, so it is taken as it is and the value stays
    // unclosed.
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    // A NUL would cut the path short where the system reads it.
    if (!closed || value.find('\0') != std::string::npos) continue;
    std::string_view v = value;
    if (v == "$HOME") {
      found = home;
    } else if (v.starts_with("$HOME/")) {
      v.remove_prefix(6);
      if (has_parent_piece(v)) continue;  // it would lead out of home
      // For "$HOME//etc" the rest is "/etc", and joining an absolute path would replace home
      // altogether; relative_path drops the leading slash, giving "etc" below home.
      found = v.empty() ? home : home / fs::path(v).relative_path();
    } else if (v.starts_with('/')) {
      found = fs::path(v);
    }
  }
  return found;
}

std::optional<fs::path> desktop_folder() {
  std::optional<fs::path> home = home_dir();
  std::optional<fs::path> config = config_dir();
  if (!home || !config) return std::nullopt;
  std::string text;
  try {
    text = read_file(*config / "user-dirs.dirs");
  } catch (const Error&) {
    // Without a readable file there is no desktop folder; no usual name is guessed.
    return std::nullopt;
  }
  return user_dirs_value(text, "XDG_DESKTOP_DIR", *home);
}

fs::path create_shortcut(std::string_view name, std::string_view game_id, const Product& p) {
  std::optional<fs::path> desktop = desktop_folder();
  if (!desktop) throw message_error(kNoDesktopFolder);
  // The file may name a folder that does not exist yet.
  create_dirs(*desktop);
  std::string file_name = folder_name_for(name);
  // Without this, a name that yields no folder name would produce a file called just ".desktop".
  if (file_name.empty()) file_name = std::string(game_id);
  // The ending is added as text, because replacing the extension would turn "Game 1.5" into "Game
  // 1.desktop".
  const fs::path file = *desktop / (file_name + ".desktop");

  std::optional<std::string> icon;
  // The icon is optional: an Error here is logged, and the shortcut is written without an Icon
  // line.
  try {
    icon = install_icon(p).string();
  } catch (const Error& e) {
    append_log(fmt::format("shortcut {} without icon: {}", game_id, e.debug()), p);
  }
  // The text is built before write_atomic is entered, so a refused name, command or id throws
  // while an existing shortcut is still untouched.
  write_atomic(file, shortcut_entry_text(name, shortcut_command(p), game_id, icon));
  // Some desktops start only entries marked runnable; the shortcut works without it elsewhere.
  (void)::chmod(file.c_str(), 0755);
  return file;
}

}  // namespace kvr
