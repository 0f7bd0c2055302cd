#include "app/shell/bridge.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "app/shell/event_log.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/navigation.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace kvr {
namespace {

constexpr std::string_view kUnreadableText = "The launcher could not read this request.";
constexpr const char* kEventScript =
    "if (typeof window.__kvrEvent === 'function') window.__kvrEvent(name, JSON.parse(payload));";

// The page's pending reply: answered once, on the main thread, whichever thread answers.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string cmd)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        cmd_(std::move(cmd)) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  static void value(const std::shared_ptr<PendingReply>& self, std::string json_text) {
    if (self->answered_.exchange(true)) return;
    log_reply(self->cmd_, json_text, false);
    run_on_main([self, text = std::move(json_text)] {
      JSCValue* value = jsc_value_new_from_json(self->context_, text.c_str());
      if (value == nullptr) {
        jsc_context_clear_exception(self->context_);
        webkit_script_message_reply_return_error_message(self->reply_, kUnreadableText.data());
        return;
      }
      webkit_script_message_reply_return_value(self->reply_, value);
      g_object_unref(value);
    });
  }

  static void error(const std::shared_ptr<PendingReply>& self, std::string text) {
    if (self->answered_.exchange(true)) return;
    log_reply(self->cmd_, text, true);
    run_on_main([self, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(self->reply_, text.c_str());
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string cmd_;
  std::atomic<bool> answered_{false};
};

struct Bridge {
  Bridge(WebKitWebView* v, CommandHost& h) : view(v), host(h) {}
  WebKitWebView* view;
  CommandHost& host;
};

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

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  const char* address = webkit_web_view_get_uri(bridge.view);
  if (address == nullptr || !is_own_origin(address)) {
    webkit_script_message_reply_return_error_message(reply, kForeignPageText.data());
    return TRUE;
  }
  std::string cmd;
  json::Value args = json::Value::object();
  try {
    char* text = jsc_value_to_json(message, 0);
    if (text == nullptr) throw message_error("not JSON");
    std::string owned(text);
    g_free(text);
    json::Value request = json::parse(owned);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      throw message_error("no command name");
    }
    cmd = request["cmd"].get<std::string>();
    if (request.contains("args") && !request["args"].is_null()) args = request["args"];
  } catch (const std::exception&) {
    webkit_script_message_reply_return_error_message(reply, kUnreadableText.data());
    return TRUE;
  }

  log_call(cmd, args);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), cmd);
  if (cmd == "dialog:pick_folder") {
    pick_folder(bridge, args, std::move(pending));
    return TRUE;
  }
  Reply answer{[pending](const std::string& text) { PendingReply::value(pending, text); },
               [pending](const std::string& text) { PendingReply::error(pending, text); }};
  try {
    if (!dispatch_command(bridge.host, cmd, args, answer)) {
      PendingReply::error(pending, command_not_found_text(cmd));
    }
  } catch (const std::exception& e) {
    // A command answers through its reply; one that throws instead still gets an answer.
    append_log(fmt::format("{} failed: {}", cmd, e.what()));
    PendingReply::error(pending, user_message(message_error(e.what())));
  }
  return TRUE;
}

}  // namespace

void attach_bridge(WebKitWebView* view, CommandHost& host) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kvr", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kvr", G_CALLBACK(on_message),
                   new Bridge(view, host));
}

void send_event(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, kEventScript, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          // Dropped on purpose: the page may be reloading; the next event reaches it.
          append_log(fmt::format("event not delivered: {}", error->message));
          g_error_free(error);
        }
      },
      nullptr);
}

}  // namespace kvr
