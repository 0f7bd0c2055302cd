#include "app/shell/context.hpp"

#include <cmath>

#include "app/shell/page_scheme.hpp"
#include "core/product/product.hpp"

namespace kvr {
namespace {

// The launcher's mark on its tile: a rounded dark square with a light ring, drawn here so the
// icon needs no image loader at start.
std::vector<uint8_t> draw_icon() {
  constexpr int kSize = 32;
  std::vector<uint8_t> rgba(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint8_t* px = &rgba[(y * kSize + x) * 4];
      double cx = x + 0.5 - kSize / 2.0;
      double cy = y + 0.5 - kSize / 2.0;
      // Rounded corners of radius 6.
      double qx = std::max(std::abs(cx) - 10.0, 0.0);
      double qy = std::max(std::abs(cy) - 10.0, 0.0);
      bool inside = std::hypot(qx, qy) <= 6.0;
      double r = std::hypot(cx, cy);
      bool ring = r >= 6.5 && r <= 10.5;
      if (!inside) {
        px[0] = px[1] = px[2] = px[3] = 0;
      } else if (ring) {
        px[0] = 0xe8, px[1] = 0x6a, px[2] = 0x3c, px[3] = 255;
      } else {
        px[0] = 18, px[1] = 19, px[2] = 21, px[3] = 255;
      }
    }
  }
  return rgba;
}

}  // namespace

AppContext generate_context() {
  AppContext context;
  context.policy = page_policy(embedded_page_policy(), embedded_page_script_hash());
  context.page = embedded_page_files();
  const EnvironmentInfo& production = product().environments.production;
  context.update_endpoints = {production.update_feed_linux.value_or(production.update_feed)};
  context.update_public_key = product().updater_public_key;
  context.icon_rgba = draw_icon();
  return context;
}

}  // namespace kvr
