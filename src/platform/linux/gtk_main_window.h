#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "util/clock.h"
#include "util/defaults.h"
#include "util/lifetime.h"
#include "window/window_view.h"

namespace qv::gtk {

// How the web view is set up: where it keeps its persistent data, and the
// page bridge's two halves.
struct WebSetup {
  std::string dataDir;        // cookies, local storage: "$XDG_DATA_HOME/quorvel"
  std::string cacheDir;       // "$XDG_CACHE_HOME/quorvel"
  std::string extensionsDir;  // the bundle's web process extension
  std::string shim;           // the page script injected at document start
};

// The main window: a GtkApplicationWindow with a header bar as its title bar
// and one WebKitWebView filling the rest. It keeps its size under
// "QuorvelMain"; closing it only hides it.
class GtkMainWindow : public WindowView {
 public:
  static constexpr const char* kAutosaveName = "QuorvelMain";

  GtkMainWindow(GtkApplication* app, const WebSetup& setup, Defaults& defaults, Clock& clock);
  ~GtkMainWindow() override;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* webView() const { return webView_; }
  // Stores the window's size and maximised state.
  void saveFrame();

  void setEvents(WindowEvents* events) override { events_ = events; }
  void setTitleTint(const Rgba& colour, bool dark) override;
  void present() override;
  bool isVisible() const override;
  bool isMinimized() const override;
  void loadHtml(const std::string& html) override;
  void loadUri(const std::string& uri, double timeoutSeconds) override;
  void reload() override;
  std::optional<std::string> currentUri() const override;
  std::optional<std::string> backItemUri() const override;
  bool canGoForward() const override;
  void goBack() override;
  void goForward() override;
  void evaluate(const std::string& script) override;
  void evaluateBool(const std::string& script,
                    std::function<void(std::optional<bool>)> done) override;
  void chooseSaveLocation(const std::string& proposedName,
                          std::function<void(std::optional<std::string>)> done) override;
  void showAlert(const std::string& title, const std::string& text, bool modal) override;

 private:
  static gboolean delete_event_cb(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean window_state_cb(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void uri_changed_cb(GObject* object, GParamSpec* spec, gpointer self);
  static void history_changed_cb(WebKitBackForwardList* list, WebKitBackForwardListItem* added,
                                 gpointer removed, gpointer self);
  static void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean user_message_cb(WebKitWebView* view, WebKitUserMessage* message, gpointer self);

  void restoreFrame();
  void cancelLoadTimeout();

  // Policy, dialogs, pop-ups and downloads, for the main web view and every
  // pop-up alike (gtk_web_delegate.cpp).
  void attachWebView(WebKitWebView* view, bool isMain);
  GtkWindow* windowOf(WebKitWebView* view) const;
  WebKitWebView* openPopup(WebKitWebView* opener);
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
  static void download_started_cb(WebKitWebContext* context, WebKitDownload* download, gpointer self);

  Defaults& defaults_;
  Clock& clock_;
  GtkWidget* window_ = nullptr;
  GtkWidget* headerBar_ = nullptr;
  GtkCssProvider* tint_ = nullptr;
  WebKitWebView* webView_ = nullptr;
  WindowEvents* events_ = nullptr;
  bool minimized_ = false;
  bool maximized_ = false;
  std::optional<Clock::TimerId> loadTimeout_;
  bool timedOut_ = false;
  std::vector<GtkWidget*> popups_;
  std::uint64_t nextDownload_ = 1;
  Lifetime lifetime_;
};

}  // namespace qv::gtk
