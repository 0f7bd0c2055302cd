/*
 * Starts a real dbus-daemon for a test and lets a stub service join it. PrivateBus writes a
 * configuration into a temporary folder, starts the daemon, reads its address from a pipe and puts
 * it into the environment, where later connections find it. BusPeer connects to that bus,
 * publishes one object and claims a name. A PrivateBus must therefore be built before the peers
 * that use it.
 */
#include "tests/app/shell/private_bus.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/shell/session_bus.hpp"

namespace kvr::testing {
namespace {

// The constructor fills in @DIR@ with the socket folder and @USERS@ with an extra rule or nothing.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>@USERS@
  </policy>
</busconfig>
)";

}  // namespace

PrivateBus::PrivateBus(bool any_user) {
  char tmpl[] = "/tmp/kvr-bus-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  folder_ = tmpl;
  std::string config = kConfig;
  // The counts 5 and 7 are the lengths of the two placeholders; rename one and its count must
  // follow.
  config.replace(config.find("@DIR@"), 5, folder_);
  config.replace(config.find("@USERS@"), 7, any_user ? "\n    <allow user=\"*\"/>" : "");
  // mkdtemp creates the folder for its owner only. Other users couldn't reach the socket inside
  // it, whatever the bus policy says.
  if (any_user) std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  const std::string config_path = folder_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config_path) << config;

  const std::string config_arg = "--config-file=" + config_path;
  // --nofork keeps the daemon in the process that was started, so the destructor can signal it by
  // pid. --print-address=1 sends the address to standard output, which is the pipe read below.
  gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>(config_arg.c_str()),
                   const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"),
                   nullptr};
  gint out = -1;
  GError* error = nullptr;
  GPid pid = 0;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid,
                                nullptr, &out, nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("start dbus-daemon: " + text);
  }
  pid_ = pid;
  // Reading blocks until the daemon has printed its address, so no separate wait for start-up is
  // needed. If it exits first, the pipe closes and the line stays empty.
  std::string line;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
  address_ = line;
  // The old address is saved before it is overwritten. If there was none, the destructor removes
  // the variable instead of setting it to an empty string.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (saved_address_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

BusPeer::BusPeer() {
  GError* error = nullptr;
  connection_ = connect_session_bus(&error);
  if (!connection_) {
    std::string text = error ? error->message : "no address";
    if (error) g_error_free(error);
    throw std::runtime_error("connect the test peer: " + text);
  }
}

BusPeer::~BusPeer() {
  // The object goes while its connection is still open. Left to the member's own destruction, it
  // would go only after the connection had been closed and released.
  object_.reset();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// The object is registered before the name is requested, so a client that finds the name also
// finds the object. A failed assertion only leaves this method; the calling test runs on with the
// failure recorded.
void BusPeer::serve(const std::string& name, const std::string& path,
                    const std::string& interface_xml, BusObject::Handler handler) {
  object_ = std::make_unique<BusObject>(connection_, path, interface_xml, std::move(handler));
  ASSERT_TRUE(object_->registered());
  // Flag 4 asks not to be queued if the name is taken, and answer 1 means this connection now owns
  // it.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  ASSERT_EQ(answer, 1u);
}

}  // namespace kvr::testing
