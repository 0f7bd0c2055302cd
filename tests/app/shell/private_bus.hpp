// A session bus of the test's own: a real dbus-daemon with a small open policy, its address put
// into DBUS_SESSION_BUS_ADDRESS for the test's life, and a helper that serves objects on it from
// a thread of their own.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kvr::testing {

class PrivateBus {
 public:
  // `any_user`: processes of other users may connect too, as on a bus with a loose policy.
  explicit PrivateBus(bool any_user = false);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
  std::optional<std::string> saved_address_;
};

// A connection of the test's own that serves method calls on a thread with its own main loop.
class BusPeer {
 public:
  using Handler = std::function<void(const std::string& method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation)>;
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Serves `interface_xml` (one interface) at `path` and owns `name`.
  void serve(const std::string& name, const std::string& path, const std::string& interface_xml,
             Handler handler);
  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  Handler handler_;
};

}  // namespace kvr::testing
