#include "app/shell/integration_seams.hpp"

#include "app/shell/setup_hook.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray.hpp"
#include "core/deep_link.hpp"
#include "core/desktop_entry.hpp"

namespace kvr {

std::optional<DeepLink> deep_link_of_argument(std::string_view argument) {
  return parse_deep_link(argument);
}

bool hand_off_to_running_instance(const std::vector<std::string>& args, std::string_view app_id,
                                  AppState& state, Desktop& desktop) {
  // Owns the name for the rest of the process; a later start's call runs on its bus thread.
  static SingleInstance guard(
      [&state, &desktop](const std::vector<std::string>& later, const std::string&) {
        on_second_instance(state, desktop, later);
      });
  return guard.claim(app_id, args, current_folder_text()) == InstanceRole::HandedOver;
}

void register_desktop_entry(Desktop& desktop) {
  register_desktop_entry(desktop, launcher_command());
}

void create_tray(AppState& state, Desktop& desktop, std::span<const uint8_t> icon_rgba) {
  build_tray(state, desktop, product(), load_indicator_library(), icon_rgba);
}

}  // namespace kvr
