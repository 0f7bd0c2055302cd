/*
 * Creates the web view and supplies the callbacks that confine it. Page loads go through
 * serve_request, which passes them to serve_page; navigations go through decide_policy, which has
 * request_of translate WebKit's action and decide_navigation judge it. The other handlers refuse
 * new windows and permissions and replace alert and confirm. The application context and the
 * desktop travel as raw user data, so both are used for as long as the view lives.
 */
#include "app/shell/page_view.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "app/shell/navigation.hpp"
#include "app/shell/page_scheme.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/local/log.hpp"

namespace kvr {
namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageReply reply = serve_page(context->page, path ? path : "/", context->policy);

  // The bytes are copied, so the stream does not depend on `reply`, which ends with this function
  // while WebKit may still be reading.
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(reply.body.size()));
  webkit_uri_scheme_response_set_status(response, guint(reply.status), nullptr);
  // WebKit's content type takes the bare type: "text/html; charset=utf-8" is cut to "text/html",
  // and "image/png" has no semicolon and stays whole. The full value still goes out in the headers
  // below.
  std::string mime = reply.content_type().substr(0, reply.content_type().find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of `headers`, so they are not released below as the other objects
  // are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The returned request's `uri` is a view into memory WebKit owns, valid only while the action's
// request keeps it.
NavigationRequest request_of(WebKitNavigationAction* action, bool new_window) {
  NavigationRequest request;
  WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action);
  const char* uri = uri_request ? webkit_uri_request_get_uri(uri_request) : nullptr;
  request.uri = uri ? uri : "";
  request.new_window = new_window;
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    request.button = webkit_navigation_action_get_mouse_button(action);
    request.ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    request.alt_or_meta = modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
  } else if (new_window && webkit_navigation_action_is_user_gesture(action)) {
    request.button = webkit_navigation_action_get_mouse_button(action);
  }
  return request;
}

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's
// default.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing the page loads may turn into a download.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  NavigationRequest request =
      request_of(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  // Copies the address and points the request at the copy, so it no longer depends on WebKit's
  // string once the decision is given.
  std::string uri(request.uri);
  request.uri = uri;
  switch (decide_navigation(request)) {
    case NavigationDecision::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::OpenOnDesktop:
      webkit_policy_decision_ignore(decision);
      try {
        desktop->open_url(uri);
      } catch (const Error& e) {
        append_log(fmt::format("open {}: {}", uri, e.what()));
      }
      break;
    case NavigationDecision::Deny:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// A null view makes WebKit give up on the new window. decide_navigation already allows none, so
// this holds the same rule at the creation step.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The page's alert and confirm as the desktop's own message dialogs; confirm is true for "OK".
// Other script dialogs keep the web view's own.
gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  // Keeps the script dialog alive after this handler returns; the response callback gives the
  // reference back once it has closed it.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(
      box, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
        auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
        if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
          // Closing the box without a button gives another response code, so it counts as cancel.
          webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
        }
        webkit_script_dialog_close(script_dialog);
        webkit_script_dialog_unref(script_dialog);
        gtk_widget_destroy(GTK_WIDGET(shown));
      }),
      dialog);
  gtk_widget_show(box);
  return TRUE;
}

// The scheme is registered once per process, on the first call. Later calls ignore their argument,
// so the first `context` is the one every request is served from.
WebKitWebContext* page_web_context(const AppContext& context) {
  static WebKitWebContext* web_context = [&] {
    WebKitWebContext* made = webkit_web_context_get_default();
    std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(made, scheme.c_str(), serve_request,
                                           const_cast<AppContext*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    // Treated as a secure origin, the page is not held to the limits of insecure ones, and CORS
    // requests to the scheme are permitted.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return made;
  }();
  return web_context;
}

#ifdef KVR_DEV_BUILD
// Test builds only: "KVR_TEST_PAGE_SCRIPT" names a script that runs in the page's top frame after
// the page's own, so window tests can keep the page busy; the page's console goes to standard
// output then, where they read what it reports.
void add_test_page_script(WebKitSettings* settings, WebKitUserContentManager* content) {
  const char* path = std::getenv("KVR_TEST_PAGE_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  std::string source;
  try {
    source = read_file(path);
  } catch (const Error& e) {
    append_log(fmt::format("test page script: {}", e.what()));
    return;
  }
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}
#endif

}  // namespace

WebKitWebView* create_page_view(const AppContext& context, Desktop& desktop) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef KVR_DEV_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  WebKitUserContentManager* content = webkit_user_content_manager_new();
#ifdef KVR_DEV_BUILD
  add_test_page_script(settings, content);
#endif
  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties. The view comes back with a floating reference, which the container it is added to
  // takes over.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_web_context(context),
                                   "settings", settings, "user-content-manager", content, nullptr));
  // The view holds its own references to both objects.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &desktop);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(show_script_dialog), nullptr);
  return view;
}

}  // namespace kvr
