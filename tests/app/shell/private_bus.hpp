// A session bus of the test's own: a real dbus-daemon with a small open policy, its address put
// into DBUS_SESSION_BUS_ADDRESS for the test's life, and a peer that serves a stub on it.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "app/shell/session_bus.hpp"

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

// A connection of the test's own that owns a name and serves one interface on it.
class BusPeer {
 public:
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Serves `interface_xml` (one interface) at `path` and owns `name`.
  void serve(const std::string& name, const std::string& path, const std::string& interface_xml,
             BusObject::Handler handler);

 private:
  GDBusConnection* connection_ = nullptr;
  std::unique_ptr<BusObject> object_;
};

}  // namespace kvr::testing
