// A StatusNotifierWatcher for the tray's window test: owns the watcher's name on the session bus
// and prints the service of each item that registers, one a line, until it is stopped. "ready"
// comes first, once the name is owned.
#include <unistd.h>

#include <cstdio>

#include "app/shell/session_bus.hpp"

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = kvr::connect_session_bus(&error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "no address");
    return 1;
  }
  kvr::BusObject watcher(
      bus, "/StatusNotifierWatcher",
      R"xml(<interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      </interface>)xml",
      [](const char*, const char*, GVariant* args, GDBusMethodInvocation* invocation) {
        const gchar* service = nullptr;
        g_variant_get(args, "(&s)", &service);
        std::printf("%s\n", service);
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, nullptr);
      });
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 answer = 0;
  if (reply) g_variant_get(reply, "(u)", &answer);
  if (!watcher.registered() || answer != 1) {
    std::fprintf(stderr, "could not become the watcher\n");
    return 1;
  }
  g_variant_unref(reply);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();  // calls are answered on the watcher's own thread
}
