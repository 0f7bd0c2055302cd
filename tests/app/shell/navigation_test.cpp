/*
 * Checks two decisions about addresses: is_own_origin, which tells whether a URI belongs to the
 * launcher's page, and decide_navigation, which allows a request, denies it or sends it to the
 * desktop. Both are run over tables, and a failure names the row by its URI.
 */
#include "app/shell/navigation.hpp"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(Navigation, OnlyTheOwnOriginCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"kvr-app://localhost", true},
      {"kvr-app://localhost/index.html", true},
      {"kvr-app://localhost/?x=1", true},
      {"kvr-app://localhost#top", true},
      {"kvr-app://localhost.evil.example/", false},
      {"kvr-app://localhostx/", false},
      {"kvr-app://other/", false},
      {"kvr://library", false},
      {"https://localhost/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto [uri, own] : cases) EXPECT_EQ(is_own_origin(uri), own) << uri;
}

TEST(Navigation, StaysOnThePageAndOpensApartLinksOnTheDesktop) {
  using D = NavigationDecision;
  struct Case {
    NavigationRequest request;
    D decision;
  };
  // The request fields are the URI, new_window, the button and two modifier flags; those left out
  // keep their defaults. Button 1 alone isn't enough for the desktop: the scheme and the modifiers
  // decide too.
  const Case cases[] = {
      {{"kvr-app://localhost/index.html"}, D::Allow},
      {{"https://kaverine.example/"}, D::Deny},    // a plain click away from the page
      {{"file:///home/me/dropped.png"}, D::Deny},  // a file dropped on the page
      {{"https://kaverine.example/", true, 1}, D::OpenOnDesktop},
      {{"http://kaverine.example/", true, 1}, D::OpenOnDesktop},
      {{"mailto:help@kaverine.example", true, 1}, D::OpenOnDesktop},
      {{"tel:+123", true, 1}, D::OpenOnDesktop},
      {{"https://kaverine.example/", false, 1, true}, D::OpenOnDesktop},  // Ctrl or Shift
      {{"https://kaverine.example/", true, 1, false, true}, D::Deny},     // Alt or Meta
      {{"https://kaverine.example/", true, 2}, D::Deny},                  // middle button
      {{"https://kaverine.example/", true, 0}, D::Deny},                  // window.open
      {{"file:///etc/passwd", true, 1}, D::Deny},
      {{"javascript:alert(1)", true, 1}, D::Deny},
      {{"kvr-app://localhost/index.html", true, 1}, D::Deny},  // no second window of the page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request.uri << " new=" << c.request.new_window
                                    << " button=" << c.request.button);
    EXPECT_EQ(decide_navigation(c.request), c.decision);
  }
}

}  // namespace
}  // namespace kvr
