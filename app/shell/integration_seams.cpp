#include "app/shell/integration_seams.hpp"

namespace kvr {

std::optional<DeepLink> deep_link_of_argument(std::string_view) { return std::nullopt; }

bool hand_off_to_running_instance(const std::vector<std::string>&, AppState&) { return false; }

void register_desktop_entry() {}

void create_tray(AppState&, Desktop&) {}

void release_single_instance() {}

}  // namespace kvr
