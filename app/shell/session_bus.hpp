// The session-bus pieces the shell's bus modules share: a connection of their own, and an object
// served from a thread of its own. Texts they put on the bus go through json::lossy_utf8 first:
// GVariant aborts the process on invalid UTF-8.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace kvr {

// A new connection to the user's session bus, apart from the shell's shared one, so whatever it
// owns goes away with it. Null, with `error` set, when there is no bus or it cannot be reached.
GDBusConnection* connect_session_bus(GError** error);

// One interface served at one path, its calls answered on a thread with its own main loop, so
// they never wait for the window's thread. Unregistered, and the thread stopped, when destroyed.
class BusObject {
 public:
  using Handler = std::function<void(const char* sender, const char* method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation)>;

  // `interface_xml` is one <interface> element. registered() tells whether it worked.
  BusObject(GDBusConnection* connection, const std::string& path, const std::string& interface_xml,
            Handler handler);
  ~BusObject();
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  bool registered() const { return registration_ != 0; }

 private:
  GDBusConnection* connection_;
  Handler handler_;
  GDBusNodeInfo* info_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
};

}  // namespace kvr
