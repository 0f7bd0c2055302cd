// An X11 tray for the window tests: docks the icons that ask into a window at the top right of
// the screen and prints "ready 0x…" (its window) once it owns the screen's tray selection, then
// "docked 0x…" for each icon, until it is stopped.
#include "tests/app/shell/xembed_tray.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdio>

int main() {
  kvr::testing::XembedTray tray;
  if (!tray.open()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::printf("ready 0x%lx\n", tray.window());
  std::fflush(stdout);
  std::vector<Window> announced;
  for (;;) {
    for (Window icon : tray.serve()) {
      if (std::find(announced.begin(), announced.end(), icon) != announced.end()) continue;
      announced.push_back(icon);
      std::printf("docked 0x%lx\n", icon);
      std::fflush(stdout);
    }
    pollfd x{tray.fd(), POLLIN, 0};
    ::poll(&x, 1, 200);
  }
}
