/*
 * Sorts a navigation request into allow, deny or open on the desktop with prefix tests on its
 * address, keeping no state.
 */
#include "app/shell/navigation.hpp"

#include <array>

#include "app/shell/page_scheme.hpp"

namespace kvr {
namespace {

bool opens_on_desktop(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://",
                                                               "mailto:", "tel:"};
  for (auto scheme : kSchemes) {
    // The address must go on after the scheme: a bare "mailto:" is not opened.
    if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  // The origin must end where the prefix does, so a host of "localhostx" is refused although it
  // starts with "localhost".
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

NavigationDecision decide_navigation(const NavigationRequest& request) {
  bool apart = request.new_window || request.ctrl_or_shift;
  if (apart) {
    if (request.button == 1 && !request.alt_or_meta && opens_on_desktop(request.uri)) {
      return NavigationDecision::OpenOnDesktop;
    }
    return NavigationDecision::Deny;
  }
  return is_own_origin(request.uri) ? NavigationDecision::Allow : NavigationDecision::Deny;
}

}  // namespace kvr
