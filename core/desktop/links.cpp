/*
 * Turns a named link into a full address and checks it last, so a bad site, link or slug gives
 * none. Nothing is kept between calls.
 */
#include "core/desktop/links.hpp"

#include "core/base/text.hpp"

namespace kvr {

namespace {
constexpr std::string_view kHttps = "https://";
}  // namespace

bool acceptable_address(std::string_view address) {
  if (!address.starts_with(kHttps)) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values and refused.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string_view authority = address.substr(kHttps.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') + 1);  // npos + 1 is 0
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // An IPv6 host has colons of its own, so it is measured by its brackets; "[]" has close == 1
    // and fails.
    return close != std::string_view::npos && close > 1;
  }
  return !host.substr(0, host.find(':')).empty();
}

std::optional<std::string> game_link(const Game& game, std::string_view name) {
  auto it = game.links.find(std::string(name));
  if (it == game.links.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<std::string> site_link_address(const Product& p, Environment env, const Game* game,
                                             std::string_view link,
                                             const std::optional<std::string>& slug) {
  std::string address;
  if (game == nullptr) {
    address = product_link(p, env, link);
  } else {
    // A missing or non-string link opens the site's front page; a full https link skips the site
    // below.
    address = game_link(*game, link).value_or("/");
    if (!address.starts_with(kHttps)) {
      const bool staging = env == Environment::Staging && !game->site_staging.empty();
      address = (staging ? game->site_staging : game->site) + address;
    }
  }
  // The slug goes in as the news post gives it; the check below still refuses an address it
  // fills with white space or control characters.
  if (slug) address = replace_all(std::move(address), "{slug}", *slug);
  if (!acceptable_address(address)) return std::nullopt;
  return address;
}

}  // namespace kvr
