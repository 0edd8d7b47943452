#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "platform/linux/window/web_view_binding.h"

namespace qv::gtk {

// The windows that pages open: 1000 x 780, titled "Quorvel", each with its
// own view bound to the same answers as the main view. A pop-up leaves the
// list when it is closed; the rest close with this object.
class PopupWindows {
 public:
  explicit PopupWindows(WebViewHost& host) : host_(host) {}
  ~PopupWindows();
  PopupWindows(const PopupWindows&) = delete;
  PopupWindows& operator=(const PopupWindows&) = delete;

  // A new hidden pop-up whose view is related to `opener`; it shows itself
  // when WebKit says it is ready.
  WebKitWebView* open(WebKitWebView* opener, GtkApplication* app);

 private:
  struct Popup {
    GtkWidget* window;
    std::unique_ptr<WebViewBinding> binding;
    gulong destroyHandler;
  };
  static void ready_to_show_cb(WebKitWebView* view, gpointer self);
  static void close_cb(WebKitWebView* view, gpointer self);
  static void destroy_cb(GtkWidget* window, gpointer self);

  WebViewHost& host_;
  std::vector<Popup> popups_;
};

}  // namespace qv::gtk
