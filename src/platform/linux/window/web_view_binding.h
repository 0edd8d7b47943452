#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "bridge/desktop_bridge.h"
#include "window/save_queue.h"
#include "window/window_view.h"

namespace qv::gtk {

// What a web view's binding needs from the window that owns the view.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // The controller's events; none while it is not yet wired.
  virtual WindowEvents* events() const = 0;
  // Where the page's messages go; none while it is not yet wired.
  virtual DesktopBridge* bridge() const = 0;
  // Where downloads ask for and deliver their files; none while it is not
  // yet wired.
  virtual SaveQueue* saves() const = 0;
  // The main window: the parent of dialogs for a view outside any window.
  virtual GtkWindow* mainWindow() const = 0;
  // Opens a pop-up window whose view is related to `opener`.
  virtual WebKitWebView* openPopup(WebKitWebView* opener) = 0;
  // The first stage of a main view load failed.
  virtual void mainLoadFailed(const GError* error) = 0;
};

// Connects one web view (the main one or a pop-up's) to the window's
// answers: navigation and response policy, new windows, page dialogs, file
// pickers, camera and microphone requests and the page's messages. Every
// handler is disconnected when the binding goes, so none can reach it later.
class WebViewBinding {
 public:
  WebViewBinding(WebKitWebView* view, WebViewHost& host, bool isMain);
  ~WebViewBinding();
  WebViewBinding(const WebViewBinding&) = delete;
  WebViewBinding& operator=(const WebViewBinding&) = delete;

  WebKitWebView* view() const { return view_; }

 private:
  static gboolean decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean load_failed_cb(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self);
  static void web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static GtkWidget* create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static gboolean file_chooser_cb(WebKitWebView* view, WebKitFileChooserRequest* request,
                                  gpointer self);
  static gboolean permission_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static gboolean user_message_cb(WebKitWebView* view, WebKitUserMessage* message, gpointer self);

  GtkWindow* windowOfView() const;

  WebKitWebView* view_;
  WebViewHost& host_;
  bool isMain_;
  // A frame of another origin than the server's has had a document since
  // the main frame's last one.
  bool foreignFrame_ = false;
  std::vector<gulong> handlers_;
};

}  // namespace qv::gtk
