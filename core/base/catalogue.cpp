/*
 * Checks the values of a game record that end up in paths, arguments and variable names.
 * check_game runs small stateless predicates over the record and throws at the first group that
 * fails, so a game with several bad values reports one. The tests look at text alone and touch no
 * files.
 */
#include "core/base/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace kvr {

namespace {

bool is_game_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

// A path that stays inside the install folder wherever it is joined.
bool is_safe_relative(std::string_view p) {
  // Any ".." is refused, even inside a name, so "bin/a..b" fails just as "../x" does. Backslash
  // and colon matter on Windows, where they separate folders and mark a drive.
  return !p.empty() && p.front() != '/' && p.find("..") == std::string_view::npos &&
         p.find('\\') == std::string_view::npos && p.find(':') == std::string_view::npos &&
         !has_control_character(p);
}

bool is_data_dir_arg(std::string_view arg) {
  constexpr std::string_view kTail = "={dataDir}";
  // The strict size comparison asks for text before the tail: "-d={dataDir}" passes, "={dataDir}"
  // does not.
  return arg.size() > kTail.size() && arg.front() == '-' && arg.ends_with(kTail) &&
         arg.find(' ') == std::string_view::npos && !has_control_character(arg);
}

// The prefix becomes part of environment variable names given to the game.
bool is_env_prefix(std::string_view prefix) {
  // all_of holds for an empty range, so an empty prefix passes.
  return std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// The older launcher's settings file is read from inside the game's data folder: a plain name.
bool is_legacy_settings_ok(const std::optional<json::Value>& legacy) {
  // A missing, non-object or non-string setting passes; just a string is judged as a name.
  if (!legacy || !legacy->is_object()) return true;
  auto it = legacy->find("settingsFile");
  if (it == legacy->end() || !it->is_string()) return true;
  const auto& name = it->get_ref<const std::string&>();
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && !has_control_character(name);
}

}  // namespace

bool is_name_char(std::string_view name) {
  // Refusing a leading dot also rules out "." and "..", which the character set below would let
  // through.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '.' || c == '-' || c == '_';
  });
}

void check_game(const Game& game) {
  // The id comes first because the later messages quote it.
  if (!is_game_id(game.id)) throw message_error(fmt::format("bad game id {}", game.id));

  const GameFolders& f = game.folders;
  bool folders_ok = is_name_char(f.data) && is_name_char(f.default_game) &&
                    std::all_of(f.saves.begin(), f.saves.end(),
                                [](const std::string& s) { return is_name_char(s); });
  if (!folders_ok) throw message_error(fmt::format("bad folder names for {}", game.id));

  auto all_safe = [](const std::vector<std::string>& paths) {
    return std::all_of(paths.begin(), paths.end(),
                       [](const std::string& p) { return is_safe_relative(p); });
  };
  // An absent platform build or prerequisite passes, and so does an empty executable list. The
  // test before each dereference must stay in front of it.
  bool paths_ok = all_safe(game.build.executables) &&
                  (!game.macos || all_safe(game.macos->executables)) &&
                  (!game.linux || all_safe(game.linux->executables)) &&
                  (!game.build.prerequisites || is_safe_relative(*game.build.prerequisites));
  if (!paths_ok) throw message_error(fmt::format("bad executable paths for {}", game.id));

  if (game.build.pass_data_dir_arg && !is_data_dir_arg(*game.build.pass_data_dir_arg)) {
    throw message_error(fmt::format("bad data folder argument for {}", game.id));
  }
  if (!is_env_prefix(game.contract.env_prefix)) {
    throw message_error(fmt::format("bad environment prefix for {}", game.id));
  }
  if (!is_legacy_settings_ok(game.legacy)) {
    throw message_error(fmt::format("bad legacy settings file for {}", game.id));
  }
}

}  // namespace kvr
