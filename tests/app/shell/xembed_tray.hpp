// A tray of the tests' own for X11 icons, as the desktops' trays that embed icons work (the
// system tray protocol over XEmbed): it owns the screen's tray selection, tells the root window
// so, and docks each icon that asks into a small window of its own on the screen.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

// Last: Xlib's macros (Bool, None, Status) would clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kvr::testing {

class XembedTray {
 public:
  // On the display that DISPLAY names, over a connection of its own; its window at (x, y).
  explicit XembedTray(int x = 1600, int y = 0) : x_(XOpenDisplay(nullptr)) {
    if (!x_) return;
    const Window root = DefaultRootWindow(x_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x606060;
    window_ = XCreateWindow(x_, root, x, y, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XSelectInput(x_, window_, SubstructureNotifyMask | StructureNotifyMask);
    const long horizontal = 0;
    XChangeProperty(x_, window_, atom("_NET_SYSTEM_TRAY_ORIENTATION"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
    XMapRaised(x_, window_);
    const Atom selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_)));
    XSetSelectionOwner(x_, selection, window_, CurrentTime);
    // Icons made before the tray wait for this message to dock.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = atom("MANAGER");
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = long(selection);
    manager.xclient.data.l[2] = long(window_);
    XSendEvent(x_, root, False, StructureNotifyMask, &manager);
    XSync(x_, False);
  }
  // As a tray that ends does, it gives its icons back to the root window first.
  ~XembedTray() {
    if (!x_) return;
    for (Window icon : icons_) {
      XUnmapWindow(x_, icon);
      XReparentWindow(x_, icon, DefaultRootWindow(x_), 0, 0);
    }
    XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
  XembedTray(const XembedTray&) = delete;
  XembedTray& operator=(const XembedTray&) = delete;

  bool open() const { return x_ != nullptr; }
  int fd() const { return ConnectionNumber(x_); }
  Window window() const { return window_; }

  // Handles the requests that arrived; the icons docked now, in the order they came.
  const std::vector<Window>& serve() {
    XSync(x_, False);
    while (XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == ClientMessage &&
          event.xclient.message_type == atom("_NET_SYSTEM_TRAY_OPCODE") &&
          event.xclient.data.l[1] == kRequestDock) {
        dock(Window(event.xclient.data.l[2]));
      } else if (event.type == DestroyNotify) {
        std::erase(icons_, event.xdestroywindow.window);
      } else if (event.type == ReparentNotify && event.xreparent.parent != window_) {
        std::erase(icons_, event.xreparent.window);
      }
    }
    return icons_;
  }

 private:
  static constexpr int kWidth = 200;
  static constexpr int kHeight = 40;
  static constexpr long kRequestDock = 0;
  static constexpr long kEmbeddedNotify = 0;

  Atom atom(const std::string& name) { return XInternAtom(x_, name.c_str(), False); }

  void dock(Window icon) {
    if (std::find(icons_.begin(), icons_.end(), icon) != icons_.end()) return;
    XSelectInput(x_, icon, StructureNotifyMask);
    XAddToSaveSet(x_, icon);  // given back to the root window should this connection end
    XReparentWindow(x_, icon, window_, 4 + 36 * int(icons_.size()), 4);
    XResizeWindow(x_, icon, 32, 32);
    XMapRaised(x_, icon);
    XEvent embedded{};
    embedded.xclient.type = ClientMessage;
    embedded.xclient.window = icon;
    embedded.xclient.message_type = atom("_XEMBED");
    embedded.xclient.format = 32;
    embedded.xclient.data.l[0] = CurrentTime;
    embedded.xclient.data.l[1] = kEmbeddedNotify;
    embedded.xclient.data.l[3] = long(window_);
    XSendEvent(x_, icon, False, NoEventMask, &embedded);
    XSync(x_, False);
    icons_.push_back(icon);
  }

  Display* x_;
  Window window_ = 0;
  std::vector<Window> icons_;
};

}  // namespace kvr::testing
