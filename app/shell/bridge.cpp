#include "app/shell/bridge.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "app/shell/event_log.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/navigation.hpp"
#include "app/shell/page_scheme.hpp"
#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/local/log.hpp"

namespace kvr {
namespace {

constexpr std::string_view kUnreadableText = "The launcher could not read this request.";
constexpr size_t kSecretBytes = 32;
constexpr const char* kEventScript =
    "if (typeof window.__kvrEvent === 'function') window.__kvrEvent(name, JSON.parse(payload));";
constexpr const char* kReplyScript =
    "if (typeof window.__kvrReply === 'function') window.__kvrReply(id, kind, text);";

using PageArguments = std::vector<std::pair<const char*, std::string>>;

// Calls `script` in the page's top frame with `arguments` as its string arguments, as UTF-8. WebKit
// makes their values itself, in its own current context, so this is safe however long after a
// message it comes. A failure is dropped on purpose and logged: the page may be reloading.
void call_page(WebKitWebView* view, const char* script, const PageArguments& arguments,
               const char* what) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : arguments) {
    // GLib refuses a string that is not UTF-8 (a path's bytes, say): the call would be lost and
    // the page would wait for good.
    g_variant_builder_add(&builder, "{sv}", name,
                          g_variant_new_string(json::lossy_utf8(value).c_str()));
  }
  webkit_web_view_call_async_javascript_function(
      view, script, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          append_log(
              fmt::format("{} not delivered: {}", static_cast<const char*>(data), error->message));
          g_error_free(error);
        }
      },
      const_cast<char*>(what));
}

// One call of the page, answered once, on the main thread, whichever thread answers. It keeps
// only the call's id and a weak reference to the view.
class PendingReply {
 public:
  PendingReply(WebKitWebView* view, std::string id, std::string cmd)
      : id_(std::move(id)), cmd_(std::move(cmd)) {
    g_weak_ref_init(&view_, view);
  }
  ~PendingReply() { g_weak_ref_clear(&view_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  static void value(const std::shared_ptr<PendingReply>& self, std::string json_text) {
    if (self->answered_.exchange(true)) return;
    log_reply(self->cmd_, json_text, false);
    deliver(self, "value", std::move(json_text));
  }

  static void error(const std::shared_ptr<PendingReply>& self, std::string text) {
    if (self->answered_.exchange(true)) return;
    log_reply(self->cmd_, text, true);
    deliver(self, "error", std::move(text));
  }

 private:
  static void deliver(const std::shared_ptr<PendingReply>& self, const char* kind,
                      std::string text) {
    run_on_main([self, kind, text = std::move(text)] {
      auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&self->view_));
      if (view == nullptr) {
        append_log(fmt::format("reply to {} dropped: the window is gone", self->cmd_));
        return;
      }
      call_page(view, kReplyScript, {{"id", self->id_}, {"kind", kind}, {"text", text}}, "reply");
      g_object_unref(view);
    });
  }

  GWeakRef view_;
  std::string id_;
  std::string cmd_;
  std::atomic<bool> answered_{false};
};

struct Bridge {
  Bridge(WebKitWebView* v, CommandHost& h, std::string s)
      : view(v), host(h), secret(std::move(s)) {}
  WebKitWebView* view;
  CommandHost& host;
  std::string secret;  // this start's, known to the page's top frame alone
};

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i) difference |= given[i] ^ secret[i];
  return difference == 0;
}

// The user script that hands the secret to the page's own top frame, and to no other frame.
void hand_secret_to_top_frame(WebKitUserContentManager* content, const std::string& secret) {
  std::string source =
      fmt::format("Object.defineProperty(window, '__kvrBridgeKey', {{value: '{}'}});", secret);
  std::string own_pages = std::string(kPageOrigin) + "/*";
  const char* allowed[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void pick_folder(Bridge& bridge, const json::Value& args, std::shared_ptr<PendingReply> pending) {
  std::string title = args.contains("title") && args["title"].is_string()
                          ? args["title"].get<std::string>()
                          : std::string("Choose a folder");
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(bridge.view));
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (args.contains("startDir") && args["startDir"].is_string()) {
    std::string start = args["startDir"].get<std::string>();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  }
  auto* holder = new std::shared_ptr<PendingReply>(std::move(pending));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::shared_ptr<PendingReply>> held(
                         static_cast<std::shared_ptr<PendingReply>*>(data));
                     json::Value answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         answer = json::lossy_utf8(name);
                         g_free(name);
                       }
                     }
                     PendingReply::value(*held, json::write_compact(answer));
                     g_object_unref(dialog);
                   }),
                   holder);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

struct Request {
  std::string cmd;
  json::Value args = json::Value::object();
  std::string id;
};

// Refusals answer the message itself, inside its handler: no frame but the top one has the
// page's reply function, and a frame without the secret is told no more than that.
gboolean refuse(WebKitScriptMessageReply* reply, std::string_view text) {
  webkit_script_message_reply_return_error_message(reply, std::string(text).c_str());
  return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  const char* address = webkit_web_view_get_uri(bridge.view);
  if (address == nullptr || !is_own_origin(address)) return refuse(reply, kForeignPageText);
  json::Value request_json;
  try {
    char* text = jsc_value_to_json(message, 0);
    if (text == nullptr) throw message_error("not JSON");
    std::string owned(text);
    g_free(text);
    request_json = json::parse(owned);
  } catch (const std::exception&) {
    return refuse(reply, kUnreadableText);
  }
  if (!request_json.is_object()) return refuse(reply, kUnreadableText);
  if (!request_json.contains("key") || !request_json["key"].is_string() ||
      !same_secret(request_json["key"].get<std::string>(), bridge.secret)) {
    return refuse(reply, kForeignPageText);
  }
  Request request;
  if (!request_json.contains("cmd") || !request_json["cmd"].is_string() ||
      !request_json.contains("id") || !request_json["id"].is_string()) {
    return refuse(reply, kUnreadableText);
  }
  request.cmd = request_json["cmd"].get<std::string>();
  request.id = request_json["id"].get<std::string>();
  if (request_json.contains("args") && !request_json["args"].is_null()) {
    request.args = request_json["args"];
  }

  // Accepted: the message is answered now, in the context WebKit made it in; the result travels
  // apart, tied to the call by its id.
  JSCValue* accepted = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, accepted);
  g_object_unref(accepted);

  log_call(request.cmd, request.args);
  auto pending = std::make_shared<PendingReply>(bridge.view, request.id, request.cmd);
  if (request.cmd == "dialog:pick_folder") {
    pick_folder(bridge, request.args, std::move(pending));
    return TRUE;
  }
  Reply answer{[pending](const std::string& text) { PendingReply::value(pending, text); },
               [pending](const std::string& text) { PendingReply::error(pending, text); }};
  try {
    if (!dispatch_command(bridge.host, request.cmd, request.args, answer)) {
      PendingReply::error(pending, command_not_found_text(request.cmd));
    }
  } catch (const std::exception& e) {
    // A command answers through its reply; one that throws instead still gets an answer.
    append_log(fmt::format("{} failed: {}", request.cmd, e.what()));
    PendingReply::error(pending, user_message(message_error(e.what())));
  }
  return TRUE;
}

}  // namespace

void attach_bridge(WebKitWebView* view, CommandHost& host) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* bridge = new Bridge(view, host, to_hex(random_bytes(kSecretBytes)));
  hand_secret_to_top_frame(content, bridge->secret);
  g_signal_connect(content, "script-message-with-reply-received::kvr", G_CALLBACK(on_message),
                   bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kvr", nullptr);
}

void send_event(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
  call_page(view, kEventScript, {{"name", name}, {"payload", payload_json}}, "event");
}

}  // namespace kvr
