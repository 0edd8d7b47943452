/*
 * Opens the pop-up windows and keeps a list of those still open, each with the binding that
 * answers its view's signals. A window is built hidden and appears once WebKit reports its view
 * ready. However it is closed, its "destroy" signal takes it off the list, which also ends its
 * binding.
 */
#include "platform/linux/window/popup_windows.h"

#include <algorithm>

namespace qv::gtk {
namespace {

constexpr int kPopupWidth = 1000;
constexpr int kPopupHeight = 780;

}  // namespace

PopupWindows::~PopupWindows() {
  std::vector<Popup> popups = std::move(popups_);
  popups_.clear();
  for (Popup& popup : popups) {
    // Without this, destroying the window would call back into an object that is being destructed.
    g_signal_handler_disconnect(popup.window, popup.destroyHandler);
    // The binding disconnects its handlers from the view, so it must go while the window still
    // holds that view.
    popup.binding.reset();
    gtk_widget_destroy(popup.window);
  }
}

WebKitWebView* PopupWindows::open(WebKitWebView* opener, GtkApplication* app) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quorvel");
  gtk_window_set_default_size(GTK_WINDOW(window), kPopupWidth, kPopupHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_application(GTK_WINDOW(window), app);
  // Same web process, settings, page shim and message channel as the opener.
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // These two touch only the view's own window, never this object.
  g_signal_connect(view, "ready-to-show", G_CALLBACK(ready_to_show_cb), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(close_cb), nullptr);
  gulong destroyHandler = g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), this);
  // False marks the view as a pop-up, so its failed loads are not reported to the host as the main
  // view's.
  popups_.push_back(Popup{window, std::make_unique<WebViewBinding>(view, host_, false), destroyHandler});
  return view;
}

void PopupWindows::ready_to_show_cb(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gtk_widget_show_all(top);
  gtk_window_present(GTK_WINDOW(top));
}

void PopupWindows::close_cb(WebKitWebView* view, gpointer) {
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Runs before GTK destroys the window's children, so the erased binding can still disconnect from
// its view.
void PopupWindows::destroy_cb(GtkWidget* window, gpointer data) {
  auto* self = static_cast<PopupWindows*>(data);
  std::erase_if(self->popups_, [window](const Popup& popup) { return popup.window == window; });
}

}  // namespace qv::gtk
