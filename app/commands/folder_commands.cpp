// The first-run questions and the Settings page's folder buttons: where the launcher keeps its
// data and the games library, and whether the older launcher is removed.
#include <fmt/format.h>

#include <mutex>

#include "app/commands/command_layer.hpp"
#include "app/commands/view.hpp"
#include "core/local/folders.hpp"
#include "core/local/log.hpp"
#include "core/local/settings.hpp"

namespace kvr {

namespace {

bool is_full_path(const std::optional<std::string>& text) {
  return text && !text->empty() && text->front() == '/';
}

void mark_folders_chosen(AppState& state, const Product& p) {
  std::lock_guard lock(state.app_lock);
  state.app.settings.folders_chosen = true;
  write_settings(state.app.settings, p);
}

// While the environment variable sets the data folder, the library lies inside it and the
// folder record is not read: a chosen library would be recorded and never used, and a data move
// would take the files out of the folder the launcher goes on using. Such a choice is refused
// with nothing changed; the folders already in use pass, and nothing is recorded for them.
void refuse_folder_change(const std::string& variable, const std::optional<std::string>& library,
                          const std::optional<std::string>& data, const Product& p) {
  if (data && !same_components(fs::path(*data), data_dir(p))) {
    throw CommandError::own(fmt::format(
        "The data folder is set by {}. Unset it and restart the launcher to move the data.",
        variable));
  }
  if (library && !same_components(fs::path(*library), library_dir(p))) {
    throw CommandError::own(fmt::format(
        "The games library is set by {}. Unset it and restart the launcher to choose another "
        "library.",
        variable));
  }
}

// Moves the data folder; the settings file about to be copied already says the question was
// answered.
void move_data(AppState& state, const std::string& target, const Product& p) {
  mark_folders_chosen(state, p);
  move_data_folder(fs::path(target), p);
}

}  // namespace

void add_folder_commands(CommandTable& table) {
  table.add("choose_folders", Runs::Task, [](const Args& args) -> CommandBody {
    std::optional<std::string> library = args.optional_text("library");
    std::optional<std::string> data = args.optional_text("data");
    bool keep = args.flag("keep");
    return [=](CommandHost& host) {
      if (!keep) {
        if (data && !is_full_path(data)) throw CommandError::own("Choose a full path.");
        // Refused before any file moves, not after the data already went.
        if (data && library && !is_full_path(library)) throw message_error("choose a full path");
        if (std::optional<std::string> variable = data_dir_variable_in_force(host.product)) {
          refuse_folder_change(*variable, library, data, host.product);
        } else {
          if (data) move_data(host.state, *data, host.product);
          if (library) store_folders(fs::path(*library), std::nullopt, host.product);
        }
      }
      mark_folders_chosen(host.state, host.product);
      return build_view(host.state, host.product);
    };
  });

  // The older launcher never ran on this system, so there is nothing to remove.
  table.add("answer_legacy", Runs::Task, [](const Args& args) -> CommandBody {
    bool remove = args.flag("remove");
    return [remove](CommandHost& host) {
      if (remove) throw message_error("the old launcher is already gone");
      {
        std::lock_guard lock(host.state.app_lock);
        host.state.app.settings.legacy_uninstall_answered = true;
        try {
          write_settings(host.state.app.settings, host.product);
        } catch (const Error& e) {
          // The answer stays in memory and reaches the file with the next settings write.
          append_log(fmt::format("answer_legacy: {}", e.text()), host.product);
        }
      }
      return build_view(host.state, host.product);
    };
  });
}

}  // namespace kvr
