#include "app/shell/integration_seams.hpp"

#include <memory>
#include <mutex>

#include "app/shell/setup_hook.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray.hpp"
#include "core/desktop/deep_link.hpp"
#include "core/desktop/desktop_entry.hpp"

namespace kvr {
namespace {

// Owns the name for the life of the process, until a restart lets go of it.
std::mutex guard_mutex;
std::unique_ptr<SingleInstance> guard;

}  // namespace

std::optional<DeepLink> deep_link_of_argument(std::string_view argument) {
  return parse_deep_link(argument);
}

bool hand_off_to_running_instance(const std::vector<std::string>& args, std::string_view app_id,
                                  AppState& state, Desktop& desktop) {
  // A later start's call runs on the guard's bus thread.
  std::lock_guard lock(guard_mutex);
  guard = std::make_unique<SingleInstance>(
      [&state, &desktop](const std::vector<std::string>& later, const std::string&) {
        on_second_instance(state, desktop, later);
      });
  return guard->claim(app_id, args, current_folder_text()) == InstanceRole::HandedOver;
}

void register_desktop_entry(Desktop& desktop) {
  register_desktop_entry(desktop, launcher_command());
}

void create_tray(AppState& state, Desktop& desktop, std::span<const uint8_t> icon_rgba) {
  build_tray(state, desktop, product(), icon_rgba);
}

void release_single_instance() {
  std::lock_guard lock(guard_mutex);
  guard.reset();  // its destructor releases the name and stops the bus thread
}

}  // namespace kvr
