/*
 * Opens a private session-bus connection and serves one D-Bus interface from its own thread. The
 * constructor parses the XML, registers the object under a fresh GMainContext and starts a thread
 * looping on that context, where each method call reaches the handler. The destructor unregisters
 * first, then stops the loop and joins the thread before it frees what that thread used.
 */
#include "app/shell/session_bus.hpp"

namespace kvr {

GDBusConnection* connect_session_bus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address) return nullptr;
  // The message-bus flag makes GDBus send the initial Hello, which gives the connection its unique
  // name.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return connection;
}

BusObject::BusObject(GDBusConnection* connection, const std::string& path,
                     const std::string& interface_xml, Handler handler)
    : connection_(connection), handler_(std::move(handler)) {
  info_ = g_dbus_node_info_new_for_xml(("<node>" + interface_xml + "</node>").c_str(), nullptr);
  // Unusable XML ends here with context, loop and registration unset, so registered() is false and
  // the destructor has at most info_ to free.
  if (!info_ || !info_->interfaces[0]) return;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<BusObject*>(self)->handler_(sender, method, parameters, invocation);
      },
      nullptr,
      nullptr,
      {}};
  // Calls are dispatched to the context that was the thread's default at registration; it must
  // be free to become that here, so the thread starts only afterwards.
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  registration_ = g_dbus_connection_register_object(connection_, path.c_str(), info_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
  g_main_context_pop_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

BusObject::~BusObject() {
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  if (loop_) {
    // A quit queued on the context, not a direct one, which a loop not yet running would miss.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // The thread uses the loop and context until it ends, so both are released only after the
    // join. The object must not be destroyed from its own handler: a thread cannot join itself.
    thread_.join();
    g_main_loop_unref(loop_);
  }
  if (context_) g_main_context_unref(context_);
  if (info_) g_dbus_node_info_unref(info_);
}

}  // namespace kvr
