// The addresses the launcher hands to the web browser: a named link of the product or of a game
// joined with the right site, and the check every address passes before it leaves the launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/catalogue.hpp"
#include "core/base/environment.hpp"
#include "core/product/product.hpp"

namespace kvr {

// An address the browser may be given: "https://" (lower case) followed by a host that is not
// empty, with no white space or control character anywhere.
bool acceptable_address(std::string_view address);

// The text of the game's link `name` when it is a JSON string; none otherwise.
std::optional<std::string> game_link(const Game& game, std::string_view name);

// The address a named link opens: the product's link without a game, else the game's; a relative
// link is put behind the environment's site (for a game: its staging site in staging when it has
// one, else its site). Every "{slug}" becomes the slug, unchanged. None when the result is no
// acceptable address.
std::optional<std::string> site_link_address(const Product& p, Environment env, const Game* game,
                                             std::string_view link,
                                             const std::optional<std::string>& slug);

}  // namespace kvr
