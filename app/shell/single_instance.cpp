/*
 * Settles over the session bus whether this process is the first instance or hands its arguments
 * to the one already running. claim() opens a connection, registers the object and then requests
 * the name; winning keeps both until the guard is destroyed, while losing drops the object and
 * calls the owner's method instead. A bus failure before the name is decided leaves the process
 * unguarded. In the first instance, calls reach Impl::answer on the object's thread, which checks
 * the caller's user, runs the handler and replies.
 */
#include "app/shell/single_instance.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <exception>

#include "app/shell/session_bus.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/desktop/deep_link.hpp"

namespace kvr {
namespace {

// Without this flag the bus would queue a later start for the name, and it would become owner once
// the first one left.
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

std::string take_error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string interface_xml() {
  return fmt::format(
      "<interface name='{}'><method name='{}'>"
      "<arg type='as' name='args' direction='in'/>"
      "<arg type='s' name='cwd' direction='in'/>"
      "</method></interface>",
      kSingleInstanceInterface, kSingleInstanceMethod);
}

// The caller runs under our own user id: the session bus of a login admits only that user, but
// the answer is cheap to ask and a bus with a looser policy would otherwise reach the window.
bool sender_is_our_user(GDBusConnection* connection, const char* sender) {
  if (!sender) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // No answer from the bus counts as another user, so the call is refused.
  if (!reply) return false;
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid == static_cast<guint32>(::getuid());
}

}  // namespace

std::string single_instance_bus_name(std::string_view app_id) {
  return fmt::format("{}.SingleInstance", app_id);
}

// Dashes are replaced because D-Bus object paths do not allow them:
// "org.example.my-app.SingleInstance" gives "/org/example/my_app/SingleInstance". Both starts
// derive the path this way, so they agree on it.
std::string single_instance_object_path(std::string_view bus_name) {
  std::string path = "/";
  for (char c : bus_name) {
    path += c == '.' ? '/' : c == '-' ? '_' : c;
  }
  return path;
}

void on_second_instance(AppState& state, Desktop& desktop, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    std::optional<DeepLink> link = parse_deep_link(arg);
    if (!link) continue;
    // Stored before the event goes out, so a page that reacts to the event finds the link already
    // pending.
    state.pending_deep_link.set(link);
    desktop.emit("deep-link", deep_link_text(*link));
    break;
  }
  desktop.show_main_window();
}

std::string current_folder_text() {
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) return {};
  return json::lossy_utf8(buffer);
}

// The state shared by the claiming thread and the bus object's thread. The object's callback holds
// a plain pointer to it, so the object must be gone before this is freed; disconnect() sees to
// that.
struct SingleInstance::Impl {
  SecondInstanceHandler handler;
  GDBusConnection* connection = nullptr;
  std::unique_ptr<BusObject> object;

  void answer(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (!sender_is_our_user(connection, sender)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                            "the caller runs under another user");
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    // "as" allocates an iterator that must be freed here, while "&s" borrows text from the
    // parameters, so cwd is used before the invocation is answered and given up.
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    std::vector<std::string> args;
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
    g_variant_iter_free(iter);
    try {
      handler(args, cwd);
    } catch (const std::exception& e) {
      // The later start has done its part; what the running launcher makes of it stays here.
      g_warning("second start: %s", e.what());
    }
    // Reached after a handler exception too, so the later start still sees its hand-over succeed
    // and ends normally.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void disconnect() {
    // The object goes first: its destructor unregisters on this connection and joins the thread
    // that may still be inside answer(). A second call finds both members null and does nothing.
    object.reset();
    if (connection) {
      // Closing gives the name back; a later start then becomes the first instance.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
  }
};

SingleInstance::SingleInstance(SecondInstanceHandler on_second_instance)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(on_second_instance);
}

SingleInstance::~SingleInstance() { impl_->disconnect(); }

InstanceRole SingleInstance::claim(std::string_view app_id, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  const std::string name = single_instance_bus_name(app_id);
  const std::string path = single_instance_object_path(name);

  GError* error = nullptr;
  impl_->connection = connect_session_bus(&error);
  if (!impl_->connection) {
    g_info("no session bus, so no single-instance guard: %s", take_error_text(error).c_str());
    return InstanceRole::Unguarded;
  }

  // Served before the name is asked for, so no later start can call an empty path.
  impl_->object = std::make_unique<BusObject>(
      impl_->connection, path, interface_xml(),
      [impl = impl_.get()](const char* sender, const char*, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
        impl->answer(sender, parameters, invocation);
      });
  if (!impl_->object->registered()) {
    impl_->disconnect();
    g_info("cannot serve %s, so no single-instance guard", path.c_str());
    return InstanceRole::Unguarded;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kRequestNameDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    const std::string text = take_error_text(error);
    impl_->disconnect();
    g_info("cannot ask for %s, so no single-instance guard: %s", name.c_str(), text.c_str());
    return InstanceRole::Unguarded;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // First returns with the object and connection still held, since closing the connection would
  // give up the name. Other answers, such as 3 for a name that already has an owner, go on to the
  // hand-over.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return InstanceRole::First;

  // Someone else owns the name: hand the arguments over and wait for its answer.
  impl_->object.reset();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const std::string& arg : args) {
    g_variant_builder_add(&list, "s", json::lossy_utf8(arg).c_str());
  }
  const std::string folder = json::lossy_utf8(cwd);
  // The "as" format consumes the builder, so the list needs no freeing. error is still null here,
  // as GLib requires, because a failure of either earlier call has already returned.
  reply = g_dbus_connection_call_sync(
      impl_->connection, name.c_str(), path.c_str(), std::string(kSingleInstanceInterface).c_str(),
      std::string(kSingleInstanceMethod).c_str(), g_variant_new("(ass)", &list, folder.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  const bool handed_over = reply != nullptr;
  if (reply) g_variant_unref(reply);
  const std::string text = handed_over ? std::string() : take_error_text(error);
  impl_->disconnect();
  if (!handed_over) {
    throw message_error(
        fmt::format("forwarding the arguments to the running instance failed: {}", text));
  }
  return InstanceRole::HandedOver;
}

}  // namespace kvr
