// Where start-up meets the parts of the desktop integration that come with their own change: the
// deep-link reading of the command line, the single-instance hand-off over the session bus, the
// desktop entry with the URL-scheme registration, the tray icon, and the release of the bus name
// before a restart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/desktop.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

// The deep link one command-line argument asks for, or none.
std::optional<DeepLink> deep_link_of_argument(std::string_view argument);

// True when another launcher is running and took the arguments; this process then ends with 0.
// Otherwise this process serves later starts (for `app_id`) until it ends. Throws an Error when
// the running launcher could not take the arguments.
bool hand_off_to_running_instance(const std::vector<std::string>& args, std::string_view app_id,
                                  AppState& state, Desktop& desktop);

// Writes the launcher's desktop entry and URL-scheme registration; failures are dropped.
void register_desktop_entry(Desktop& desktop);

// Makes the tray icon (from the 32x32 RGBA window icon) and its menu; throws an Error when the
// menu cannot be made.
void create_tray(AppState& state, Desktop& desktop, std::span<const uint8_t> icon_rgba);

// Lets go of the single-instance name on the session bus, so the launcher that a restart starts
// can own it; called just before the restart replaces this process.
void release_single_instance();

}  // namespace kvr
