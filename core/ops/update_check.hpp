// Whether a game needs an install or update, how much it would download and how much room it
// needs, and whether the launcher is too old for the build the game's channel offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/catalogue.hpp"
#include "core/base/json.hpp"
#include "core/product/product.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

struct UpdateCheck {
  std::string channel;
  std::string build;
  std::optional<std::string> installed;  // the build the install record names
  bool needed = false;
  uint64_t total_bytes = 0;
  uint64_t download_bytes = 0;  // 0 when not needed
  std::optional<std::string> notes;
  std::optional<std::string> installed_notes;
  uint64_t space_needed = 0;  // 0 when not needed
  std::optional<std::string> min_launcher;
  bool launcher_too_old = false;
};

// Asks the service what the game's channel offers and compares it with what is installed. The
// central lock is held only to copy the client, the folder and the game's settings, so a slow
// service stalls no other command. A failed manifest fetch is logged and the figures fall back to
// the build's total. Throws the channel request's error. Changes nothing.
UpdateCheck check_update(AppState& state, const Game& game, const Product& p = product());

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::UpdateCheck> {
  using T = kvr::UpdateCheck;
  static constexpr std::string_view name = "UpdateCheck";
  static constexpr auto fields = std::make_tuple(
      req("channel", &T::channel), req("build", &T::build), opt("installed", &T::installed),
      req("needed", &T::needed), req("total_bytes", &T::total_bytes),
      req("download_bytes", &T::download_bytes), opt("notes", &T::notes),
      opt("installed_notes", &T::installed_notes), req("space_needed", &T::space_needed),
      opt("min_launcher", &T::min_launcher), req("launcher_too_old", &T::launcher_too_old));
};
