/*
 * Queues notifications and sends them one by one from a worker thread with blocking D-Bus calls.
 * show only appends under the mutex and wakes the worker, which connects on first need, asks the
 * service whether it reads markup, and escapes the body to match. The destructor lets the worker
 * empty the queue before it joins it.
 */
#include "app/shell/notifications.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "app/shell/session_bus.hpp"
#include "core/base/json.hpp"

namespace kvr {
namespace {

// Applies to each call: a silent service can hold one notification for about 10 seconds, 5 for its
// capabilities and 5 for Notify, and the destructor waits that out too.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

struct Pending {
  std::string title;
  std::string body;
};

// Takes ownership of `error`, which may be null.
void drop(const char* what, GError* error) {
  g_debug("notification dropped: %s: %s", what, error ? error->message : "no answer");
  if (error) g_error_free(error);
}

GDBusConnection* connect() {
  GError* error = nullptr;
  GDBusConnection* connection = connect_session_bus(&error);
  if (!connection) drop("no session bus", error);
  return connection;
}

bool service_reads_markup(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    // Assume markup: escaping plain text only costs a few entities shown literally.
    drop("no capabilities", error);
    return true;
  }
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  bool markup = false;
  const gchar* capability = nullptr;
  // "&s" lends strings that live inside `reply`, so they are not freed here and the reply is
  // released only after the loop.
  while (g_variant_iter_next(iter, "&s", &capability)) {
    if (std::string_view(capability) == "body-markup") markup = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

// One pass over the input, so inserted entities are not escaped again: "a<b & c" becomes "a&lt;b
// &amp; c".
std::string escape_body_markup(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  }
  return out;
}

// The mutex guards `queue` and `stopping`. `connection` belongs to the worker until the join, and
// `app_name` is set before the thread starts, so neither needs the lock.
struct Notifier::Impl {
  std::string app_name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Pending> queue;
  bool stopping = false;
  GDBusConnection* connection = nullptr;
  std::thread thread;

  void send(const Pending& n) {
    // A connection that has closed is replaced, so notifications work again after the bus returns.
    if (connection && g_dbus_connection_is_closed(connection)) {
      g_object_unref(connection);
      connection = nullptr;
    }
    if (!connection) connection = connect();
    if (!connection) return;
    const std::string body = service_reads_markup(connection) ? escape_body_markup(n.body) : n.body;
    // replaces_id 0: the service picks a fresh id, so no other program's notification is replaced.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), guint32{0}, "", n.title.c_str(),
                      body.c_str(), nullptr, nullptr, gint32{-1}),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      drop("Notify failed", error);
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      // Tests the queue and not `stopping`, so whatever is still queued at shutdown is sent first.
      if (queue.empty()) return;
      Pending next = std::move(queue.front());
      queue.pop_front();
      // Sending may block for seconds; with the lock released, show can still queue meanwhile.
      lock.unlock();
      send(next);
      lock.lock();
    }
  }
};

Notifier::Notifier(std::string app_name) : impl_(std::make_unique<Impl>()) {
  impl_->app_name = json::lossy_utf8(app_name);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  if (impl_->connection) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
}

void Notifier::show(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(impl_->mutex);
    // D-Bus strings must be valid UTF-8, so both texts are converted before they are queued.
    impl_->queue.push_back({json::lossy_utf8(title), json::lossy_utf8(body)});
  }
  impl_->wake.notify_one();
}

}  // namespace kvr
