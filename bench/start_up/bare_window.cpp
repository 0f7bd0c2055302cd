// The yardstick of the launcher's start-up: a bare GTK window of the launcher's size holding one
// WebKitGTK web view, which shows a small page. The script named by the one argument runs in the
// page at the end of its document (as the launcher's development build runs its test page
// script), and the page's console goes to standard output.
//
//   kvr-bench-bare-window SCRIPT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvr-bench-bare-window SCRIPT\n");
    return 2;
  }
  gchar* source = nullptr;
  if (!g_file_get_contents(argv[1], &source, nullptr, nullptr)) {
    std::fprintf(stderr, "kvr-bench-bare-window: cannot read %s\n", argv[1]);
    return 1;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 740);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(source);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view,
                            "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
                            "<body style=\"margin:0;background:#121315;color:#eee\">"
                            "<div id=\"app\"><h1>Bare window</h1></div></body></html>",
                            nullptr);
  gtk_main();
  return 0;
}
