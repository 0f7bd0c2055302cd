// The desktop-entry writer over any values, read back the way desktops read entries: GLib's
// key-file reader, then the Exec line's field codes and g_shell_parse_argv. A written entry has
// one group and exactly the writer's keys (no value adds one); every value reads back as given;
// Exec starts the command as given with the URL (the launcher's entry) or the game's deep link
// (a shortcut), which parses to that game. Values are the input's lines; the first byte picks
// the entry and whether there is an icon.
#include <glib.h>

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/desktop/deep_link.hpp"
#include "core/desktop/desktop_entry.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kvr::fuzz::require;

constexpr const char* kGroup = "Desktop Entry";
constexpr const char* kUrl = "kvr://game/x";

kvr::fuzz::DeepPoint launcher_entry("a launcher entry written and read back");
kvr::fuzz::DeepPoint shortcut_entry("a shortcut written and read back");

std::string value(GKeyFile* file, const char* key) {
  GError* error = nullptr;
  gchar* v = g_key_file_get_string(file, kGroup, key, &error);
  if (!v) {
    g_error_free(error);
    kvr::fuzz::finding("a key of the entry does not read");
  }
  std::string out = v;
  g_free(v);
  return out;
}

// The Exec line as a desktop starts it: "%%" is "%", "%u" the URL as one argument, then split as
// the shell would.
std::vector<std::string> exec_argv(const std::string& exec) {
  std::string line;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%') {
      line += exec[i];
      continue;
    }
    require(i + 1 < exec.size() && (exec[i + 1] == '%' || exec[i + 1] == 'u'),
            "a field code the writer did not mean");
    if (exec[++i] == '%') {
      line += '%';
    } else {
      gchar* quoted = g_shell_quote(kUrl);
      line += quoted;
      g_free(quoted);
    }
  }
  gchar** argv = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, &error)) {
    g_error_free(error);
    kvr::fuzz::finding("an Exec line the shell parser refuses");
  }
  std::vector<std::string> out;
  for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

void check_entry(const std::string& text, const std::vector<std::string>& keys,
                 const std::vector<std::pair<const char*, std::string>>& values,
                 const std::vector<std::string>& argv) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    g_error_free(error);
    g_key_file_free(file);
    kvr::fuzz::finding("a written entry GLib does not read");
  }
  gsize groups = 0;
  gchar** names = g_key_file_get_groups(file, &groups);
  const bool one_group = groups == 1 && std::string(names[0]) == kGroup;
  g_strfreev(names);
  require(one_group, "an entry with another group");
  gsize n = 0;
  gchar** found = g_key_file_get_keys(file, kGroup, &n, nullptr);
  std::vector<std::string> read;
  for (gsize i = 0; i < n; ++i) read.emplace_back(found[i]);
  g_strfreev(found);
  require(read == keys, "an entry with other keys than the writer's");
  for (const auto& [key, expected] : values) {
    require(value(file, key) == expected, "a value reads back otherwise");
  }
  require(exec_argv(value(file, "Exec")) == argv, "Exec starts something else");
  g_key_file_free(file);
}

std::vector<std::string> lines_of(std::string_view text, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out.emplace_back(text.substr(std::min(at, text.size()), end - std::min(at, text.size())));
    at = std::min(end + 1, text.size());
  }
  out.emplace_back(text.substr(at));
  return out;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool shortcut = data[0] & 1;
  const bool with_icon = data[0] & 2;
  const std::string_view text = kvr::fuzz::text_of(data + 1, size - 1);
  if (!shortcut) {
    // name, comment, command, icon, window class, scheme
    const std::vector<std::string> v = lines_of(text, 6);
    const std::optional<std::string> icon = with_icon ? std::optional(v[3]) : std::nullopt;
    std::string entry;
    try {
      entry = kvr::desktop_entry_text(v[0], v[1], v[2], icon, v[4], v[5]);
    } catch (const kvr::Error&) {
      return 0;
    }
    launcher_entry.reached();
    std::vector<std::string> keys = {"Type", "Name", "Comment", "Exec"};
    std::vector<std::pair<const char*, std::string>> values = {
        {"Type", "Application"}, {"Name", v[0]}, {"Comment", v[1]}};
    if (icon && !blank(*icon)) {
      keys.push_back("Icon");
      values.emplace_back("Icon", *icon);
    }
    for (const char* k : {"Terminal", "Categories", "StartupWMClass", "MimeType"})
      keys.push_back(k);
    values.emplace_back("StartupWMClass", v[4]);
    values.emplace_back("MimeType", "x-scheme-handler/" + v[5] + ";");
    check_entry(entry, keys, values, {v[2], kUrl});
    return 0;
  }
  // name, command, game id, icon
  const std::vector<std::string> v = lines_of(text, 4);
  const std::optional<std::string> icon = with_icon ? std::optional(v[3]) : std::nullopt;
  std::string entry;
  try {
    entry = kvr::shortcut_entry_text(v[0], v[1], v[2], icon);
  } catch (const kvr::Error&) {
    return 0;
  }
  shortcut_entry.reached();
  std::vector<std::string> keys = {"Type", "Name", "Exec"};
  std::vector<std::pair<const char*, std::string>> values = {{"Type", "Application"},
                                                             {"Name", v[0]}};
  if (icon && !blank(*icon)) {
    keys.push_back("Icon");
    values.emplace_back("Icon", *icon);
  }
  keys.push_back("Terminal");
  keys.push_back("Categories");
  const std::string link = "kvr://game/" + v[2];
  check_entry(entry, keys, values, {v[1], link});
  require(kvr::parse_deep_link(link) == kvr::DeepLink{v[2]}, "the shortcut's link names another");
  return 0;
}
