/*
 * Installs an icon, writes a desktop entry and then starts two desktop tools that work on that
 * entry. The order matters: the entry's text takes the icon's path, and the tools need the entry
 * on disk, so a failed write returns before either starts. A failed icon only leaves the entry
 * without one.
 */
#include "app/shell/setup_hook.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <filesystem>
#include <optional>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/desktop/desktop_entry.hpp"

namespace kvr {
namespace {

// A desktop tool is a courtesy: when it is missing or fails, the entry is still there.
void start_tool(Desktop& desktop, const std::vector<std::string>& argv) {
  try {
    desktop.spawn_detached(argv);
  } catch (const Error& e) {
    g_debug("%s not started: %s", argv.front().c_str(), e.what());
  }
}

}  // namespace

void register_desktop_entry(Desktop& desktop, const std::string& command, const Product& p) {
  if (command.empty()) return;
  const std::string file_name = fmt::format("{}.desktop", p.ids.bundle_identifier);
  const std::filesystem::path folder = applications_dir();
  const std::string scheme = p.url_scheme();

  std::optional<std::string> icon;
  try {
    icon = install_icon(p).string();
  } catch (const Error& e) {
    g_debug("the desktop entry goes without an icon: %s", e.what());
  }
  try {
    const std::string text =
        desktop_entry_text(p.launcher_name, p.name, command, icon, p.ids.bundle_identifier, scheme);
    create_dirs(folder);
    write_atomic(folder / file_name, text);
  } catch (const Error& e) {
    g_debug("no desktop entry: %s", e.what());
    return;
  }
  // xdg-mime takes the entry's file name, not its path; a scheme "abc" is registered as
  // x-scheme-handler/abc.
  start_tool(desktop,
             {"xdg-mime", "default", file_name, fmt::format("x-scheme-handler/{}", scheme)});
  start_tool(desktop, {"update-desktop-database", folder.string()});
}

}  // namespace kvr
