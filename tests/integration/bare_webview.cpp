// The yardstick for the benchmarks: a plain WebKitGTK window that loads an
// address, with nothing else.
//
//   bare_webview URL                 load the page
//   bare_webview URL --echo SCRIPT   also inject SCRIPT (the page shim) at
//                                    document start and answer every "qv"
//                                    call at once with the same error reply
//                                    Quorvel gives an unknown call
//   bare_webview URL --hide-on-close closing the window hides it and the
//                                    program stays, page loaded, as Quorvel
//                                    does on a desktop with a tray

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

void echo_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(message)) return;
  JSCValue* id = jsc_value_object_get_property(message, "id");
  JSCValue* name = jsc_value_object_get_property(message, "name");
  gchar* text = jsc_value_to_string(name);
  std::string script = "window.__qvReply && window.__qvReply(" + std::to_string(jsc_value_to_int32(id)) +
                       ", null, \"Unknown desktop call: " + text + "\")";
  g_free(text);
  g_object_unref(name);
  g_object_unref(id);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean hide_on_delete_cb(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  bool hideOnClose = argc == 3 && g_str_equal(argv[2], "--hide-on-close");
  if (argc != 2 && !hideOnClose && !(argc == 4 && g_str_equal(argv[2], "--echo"))) {
    g_printerr("usage: bare_webview URL [--echo SCRIPT | --hide-on-close]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  GtkWidget* view = webkit_web_view_new();
  if (argc == 4) {
    gchar* shim = nullptr;
    if (!g_file_get_contents(argv[3], &shim, nullptr, nullptr)) return 2;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    WebKitUserScript* script = webkit_user_script_new(shim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(shim);
    g_signal_connect(content, "script-message-received::qv", G_CALLBACK(echo_cb), view);
    webkit_user_content_manager_register_script_message_handler(content, "qv");
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  if (hideOnClose) g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_delete_cb), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
