// The application context: the fixed description the shell builds the launcher from (identity,
// the one window "main", the page's policy, the page it carries, the update feed and key, the
// window icon). All of it is constant, prepared when the launcher is built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/shell/embedded_page.hpp"

namespace kvr {

struct WindowConfig {
  std::string label = "main";
  std::string content = "index.html";
  std::string title = "KVR Launcher";
  int width = 1180;  // logical pixels
  int height = 740;
  int min_width = 960;
  int min_height = 600;
  bool centred = true;
  bool dark = true;
  uint8_t background[4] = {18, 19, 21, 255};  // #121315, the page's background
};

struct AppContext {
  std::string product_name = "KVR Launcher";
  std::string version = "1.2.0";
  std::string identifier = "com.palvorquillane.launcher";
  WindowConfig window;
  std::string policy;  // the content-security policy sent with every reply of the page
  std::span<const EmbeddedFile> page;
  std::vector<std::string> update_endpoints;
  std::string update_public_key;
  // 32 by 32 RGBA, 8 bits per channel, rows top to bottom: the mark on its dark tile.
  std::vector<uint8_t> icon_rgba;
};

// Called once per process, on the start-up's context thread.
AppContext generate_context();

}  // namespace kvr
