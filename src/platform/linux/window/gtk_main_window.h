#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/window/downloads.h"
#include "platform/linux/window/popup_windows.h"
#include "platform/linux/window/web_view_binding.h"
#include "platform/linux/window/web_view_settings.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/lifetime.h"
#include "window/window_view.h"

namespace qv::gtk {

// The main window: a GtkApplicationWindow with a header bar as its title bar
// and one WebKitWebView filling the rest. It keeps its size under
// "QuorvelMain"; closing it only hides it (iconifies it where the desktop
// has no tray to bring it back from). The window's chrome and loading
// live here; the views' answers are in WebViewBinding, the pop-ups in
// PopupWindows, the downloads in Downloads and the dialogs in
// page_dialogs.
class GtkMainWindow : public WindowView, private WebViewHost {
 public:
  static constexpr const char* kAutosaveName = "QuorvelMain";

  GtkMainWindow(GtkApplication* app, const WebSetup& setup, Defaults& defaults, Clock& clock);
  ~GtkMainWindow() override;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* webView() const { return webView_; }
  // Stores the window's size and maximised state.
  void saveFrame();
  // Closing iconifies in place of hiding, so that the window stays in the
  // dock and the window switcher: for desktops without a tray.
  void setCloseIconifies(bool iconify) { closeIconifies_ = iconify; }
  // A window that a close hid, or that a hidden start never showed, comes
  // back iconified, without the focus: for a tray that has gone (or never
  // was), which was the way back to it.
  void unhideIconified();
  // The recording indicator in the header bar: the elapsed time, a click
  // stops the recording (the tooltip says so in `stopTitle`); none hides it.
  void setRecordingIndicator(const std::optional<std::string>& label, const std::string& stopTitle);

  void setEvents(WindowEvents* events) override { events_ = events; }
  // Where the page's messages and the downloads go, straight from the views;
  // null: nowhere. Cleared before the targets go.
  void setPageTargets(DesktopBridge* bridge, SaveQueue* saves) {
    bridge_ = bridge;
    saves_ = saves;
  }
  void setTitleTint(const Rgba& colour, bool dark) override;
  void present() override;
  bool isVisible() const override;
  bool isMinimized() const override;
  bool webProcessResponsive() const override;
  void loadHtml(const std::string& html) override;
  void loadUri(const std::string& uri, double timeoutSeconds) override;
  void reload() override;
  std::optional<std::string> currentUri() const override;
  std::optional<std::string> documentUri() const override;
  std::optional<std::string> backItemUri() const override;
  bool canGoForward() const override;
  void goBack() override;
  void goForward() override;
  void evaluate(const std::string& script) override;
  void evaluateBool(const std::string& script,
                    std::function<void(std::optional<bool>)> done) override;
  void callAsync(const std::string& body, std::function<void()> done) override;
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
  static void process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self);
  static void responsive_changed_cb(GObject* object, GParamSpec* spec, gpointer self);

  // WebViewHost
  WindowEvents* events() const override { return events_; }
  DesktopBridge* bridge() const override { return bridge_; }
  SaveQueue* saves() const override { return saves_; }
  GtkWindow* mainWindow() const override { return GTK_WINDOW(window_); }
  WebKitWebView* openPopup(WebKitWebView* opener) override;
  void mainLoadFailed(const GError* error) override;
  WebViewHost& host() { return *this; }

  void restoreFrame();
  void cancelLoadTimeout();
  void showNow();

  Defaults& defaults_;
  Clock& clock_;
  GtkWidget* window_ = nullptr;
  GtkWidget* headerBar_ = nullptr;
  GtkWidget* recordingButton_ = nullptr;
  GtkWidget* recordingLabel_ = nullptr;
  bool closeIconifies_ = false;
  bool hiddenByClose_ = false;
  GtkCssProvider* tint_ = nullptr;
  WebKitWebView* webView_ = nullptr;
  WindowEvents* events_ = nullptr;
  DesktopBridge* bridge_ = nullptr;
  SaveQueue* saves_ = nullptr;
  bool minimized_ = false;
  bool maximized_ = false;
  std::optional<Clock::TimerId> loadTimeout_;
  bool timedOut_ = false;
  // The main view's load failed before anything of it was shown: WebKit
  // still reports it finished, but the view holds the document it had.
  bool provisionalFailed_ = false;
  // From the web process's end until the next load starts one: a message to
  // the page then would start a process that has no page to show.
  bool processGone_ = false;
  std::unique_ptr<WebViewBinding> binding_;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<PopupWindows> popups_;
  bool presented_ = false;
  // Where the cookies are kept: set up at the first address loaded.
  std::optional<std::string> cookiesPending_;
  std::optional<Clock::TimerId> firstPresent_;
  Lifetime lifetime_;
};

}  // namespace qv::gtk
