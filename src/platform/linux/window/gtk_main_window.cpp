#include "platform/linux/window/gtk_main_window.h"

#include "platform/linux/glib/glib_callback.h"
#include "platform/linux/window/alert.h"
#include "platform/linux/window/page_dialogs.h"
#include "platform/linux/window/script_runner.h"
#include "platform/linux/window/web_view_settings.h"
#include "util/translate.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace qv::gtk {
namespace {

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 840;
constexpr int kMinWidth = 520;
constexpr int kMinHeight = 420;

// Cancellations are WebKit's "cancelled" network error and the policy errors
// of a navigation that a decision stopped.
bool isCancellation(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         (error && error->domain == WEBKIT_POLICY_ERROR);
}

using BoolDone = std::function<void(std::optional<bool>)>;

void evaluate_bool_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto done = glib::fromUserData<BoolDone>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  std::optional<bool> answer;
  if (value && jsc_value_is_boolean(value)) answer = jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  (*done)(answer);
}

using CallDone = std::function<void()>;

void call_async_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto done = glib::fromUserData<CallDone>(data);
  // The value and any error are the page's own business: only the return counts.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  if (value) g_object_unref(value);
  (*done)();
}

}  // namespace

GtkMainWindow::GtkMainWindow(GtkApplication* app, const WebSetup& setup, Defaults& defaults,
                             Clock& clock)
    : defaults_(defaults), clock_(clock), cookiesPending_(cookieFile(setup)) {
  // The web view before the window around it: the engine's start-up is the
  // longest part of a start, and the sooner the placeholder can start the
  // web process, the better.
  WebKitWebContext* context = makeWebContext(setup);
  WebKitUserContentManager* content = makeContentManager(setup);
  WebKitSettings* settings = makeWebViewSettings();
  webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                          settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  // The page shows through to the window where it is transparent.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(webView_, &clear);
  window_ = gtk_application_window_new(app);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Quorvel");
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window_), kDefaultWidth, kDefaultHeight);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  headerBar_ = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(headerBar_), "Quorvel");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(headerBar_), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window_), headerBar_);

  // Hidden until a recording runs where no tray shows it.
  recordingLabel_ = gtk_label_new(nullptr);
  recordingButton_ = gtk_button_new();
  gtk_container_add(GTK_CONTAINER(recordingButton_), recordingLabel_);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(recordingButton_), "app.toggle-recording");
  gtk_header_bar_pack_start(GTK_HEADER_BAR(headerBar_), recordingButton_);
  gtk_widget_show(recordingLabel_);
  gtk_widget_set_no_show_all(recordingButton_, TRUE);

  tint_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(headerBar_), GTK_STYLE_PROVIDER(tint_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
  gtk_widget_show_all(headerBar_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event_cb), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(window_state_cb), this);
  g_signal_connect(webView_, "notify::uri", G_CALLBACK(uri_changed_cb), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(load_changed_cb), this);
  g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(process_terminated_cb), this);
  g_signal_connect(webView_, "notify::is-web-process-responsive", G_CALLBACK(responsive_changed_cb),
                   this);
  binding_ = std::make_unique<WebViewBinding>(webView_, host(), true);
  downloads_ = std::make_unique<Downloads>(webkit_web_view_get_context(webView_), host());
  popups_ = std::make_unique<PopupWindows>(host());
  g_signal_connect(webkit_web_view_get_back_forward_list(webView_), "changed",
                   G_CALLBACK(history_changed_cb), this);

  restoreFrame();
}

GtkMainWindow::~GtkMainWindow() {
  cancelLoadTimeout();
  if (firstPresent_) clock_.cancel(*firstPresent_);
  popups_.reset();
  downloads_.reset();
  binding_.reset();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(webView_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(webView_), this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(tint_);
}

void GtkMainWindow::setTitleTint(const Rgba& colour, bool dark) {
  auto channel = [](double value) { return static_cast<int>(std::lround(value * 255)); };
  char css[256];
  g_snprintf(css, sizeof css,
             "headerbar { background-image: none; background-color: rgba(%d, %d, %d, %.4f); }",
             channel(colour.r), channel(colour.g), channel(colour.b), colour.a);
  gtk_css_provider_load_from_data(tint_, css, -1, nullptr);
  // The main window is the application's face, so it decides the
  // application's one appearance.
  preferDarkAppearance(dark);
}

void GtkMainWindow::restoreFrame() {
  auto frame = defaults_.get(kAutosaveName);
  if (!frame || !frame->is_object()) return;
  auto width = frame->value("width", nlohmann::json());
  auto height = frame->value("height", nlohmann::json());
  if (width.is_number_integer() && height.is_number_integer()) {
    constexpr std::int64_t kLargest = 1 << 15;
    int w = static_cast<int>(std::clamp<std::int64_t>(width.get<std::int64_t>(), kMinWidth, kLargest));
    int h = static_cast<int>(std::clamp<std::int64_t>(height.get<std::int64_t>(), kMinHeight, kLargest));
    gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
  }
  // A hand-edited or damaged value is ignored, never fatal.
  auto maximized = frame->value("maximized", nlohmann::json());
  if (maximized.is_boolean() && maximized.get<bool>()) gtk_window_maximize(GTK_WINDOW(window_));
}

void GtkMainWindow::saveFrame() {
  if (!gtk_widget_get_realized(window_)) return;  // never shown: nothing new to keep
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  auto frame = defaults_.get(kAutosaveName).value_or(nlohmann::json::object());
  if (!frame.is_object()) frame = nlohmann::json::object();
  // A maximised window keeps the size it had before, to return to it.
  if (!maximized_) {
    frame["width"] = width;
    frame["height"] = height;
  }
  frame["maximized"] = maximized_;
  defaults_.set(kAutosaveName, frame);
}

void GtkMainWindow::setRecordingIndicator(const std::optional<std::string>& label, const std::string& stopTitle) {
  if (!label) {
    gtk_widget_hide(recordingButton_);
    return;
  }
  gtk_widget_set_tooltip_text(recordingButton_, stopTitle.c_str());
  // The dot in the red that desktops use for recording, then the time.
  // TRANSLATORS: %s is the time the recording has run, e.g. "01:05".
  std::string text = fillText(tr("%s \u2014 Stop"), {label->rfind("\u25CF ", 0) == 0 ? label->c_str() + 4 : label->c_str()});
  char* markup = g_markup_printf_escaped("<span foreground=\"#e01b24\">\u25CF</span> %s", text.c_str());
  gtk_label_set_markup(GTK_LABEL(recordingLabel_), markup);
  g_free(markup);
  gtk_widget_show(recordingButton_);
}

gboolean GtkMainWindow::delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->saveFrame();
  // Hidden first: what the controller does next (a quiet installation) sees
  // the window as the user does. Iconified counts as not shown from here
  // on, also where the compositor ignores the request.
  if (self->closeIconifies_) {
    self->minimized_ = true;
    gtk_window_iconify(GTK_WINDOW(self->window_));
  } else {
    gtk_widget_hide(self->window_);
    self->hiddenByClose_ = true;
  }
  if (self->events_) self->events_->windowWillClose();
  return TRUE;  // hidden, not destroyed: the same window and page come back
}

gboolean GtkMainWindow::window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void GtkMainWindow::uri_changed_cb(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->events_) self->events_->navigationChanged();
}

void GtkMainWindow::history_changed_cb(WebKitBackForwardList*, WebKitBackForwardListItem*,
                                       gpointer, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->events_) self->events_->navigationChanged();
}

void GtkMainWindow::load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->processGone_ = false;
    self->provisionalFailed_ = false;
  }
  if (event == WEBKIT_LOAD_COMMITTED) self->cancelLoadTimeout();
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A load that failed before it committed loaded nothing: no page was
  // shown, so nothing that waits for one (the update's "done" banner, the
  // first page's steps) may take it for one. The retry reports its own.
  bool failed = std::exchange(self->provisionalFailed_, false);
  if (!failed && self->events_) self->events_->didFinishLoad();
}

void GtkMainWindow::process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<GtkMainWindow*>(data)->processGone_ = true;
}

void GtkMainWindow::responsive_changed_cb(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (!self->webProcessResponsive() && self->events_) self->events_->webProcessUnresponsive();
}

bool GtkMainWindow::webProcessResponsive() const {
  return webkit_web_view_get_is_web_process_responsive(webView_);
}

void GtkMainWindow::present() {
  minimized_ = false;
  if (!presented_) {
    presented_ = true;
    // The first show comes during the program's start, whose launch script
    // has usually ended by the time the start returns to the main loop.
    // Realised and drawn at the loop's first idle moment, the window lets
    // that result, and with it the first page's load, come first: realising
    // and drawing it takes tens of milliseconds.
    firstPresent_ = clock_.whenIdle(lifetime_.guard([this] {
      firstPresent_.reset();
      showNow();
    }));
    return;
  }
  if (firstPresent_) clock_.cancel(*std::exchange(firstPresent_, std::nullopt));
  showNow();
}

void GtkMainWindow::showNow() {
  hiddenByClose_ = false;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkMainWindow::unhideIconified() {
  // A window not shown yet is one of a start hidden behind the tray.
  if ((!hiddenByClose_ && presented_) || gtk_widget_get_visible(window_)) return;
  hiddenByClose_ = false;
  presented_ = true;
  // Iconified before it is mapped, GTK maps it iconified. It counts as not
  // shown, as after a close that iconifies, also where the compositor
  // ignores the request.
  minimized_ = true;
  gtk_window_iconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
}

bool GtkMainWindow::isVisible() const { return gtk_widget_get_visible(window_); }

bool GtkMainWindow::isMinimized() const { return minimized_; }

void GtkMainWindow::loadHtml(const std::string& html) {
  webkit_web_view_load_html(webView_, html.c_str(), nullptr);
}

void GtkMainWindow::loadUri(const std::string& uri, double timeoutSeconds) {
  cancelLoadTimeout();
  if (cookiesPending_) {  // not before the first network load, to start sooner
    keepCookies(webkit_web_view_get_context(webView_), *std::exchange(cookiesPending_, std::nullopt));
  }
  webkit_web_view_load_uri(webView_, uri.c_str());
  // WebKitGTK has no per-request time-out: a load that has had no answer by
  // then is stopped, which reports it as failed.
  loadTimeout_ = clock_.after(timeoutSeconds, lifetime_.guard([this] {
                                loadTimeout_.reset();
                                timedOut_ = true;
                                webkit_web_view_stop_loading(webView_);
                              }));
}

void GtkMainWindow::mainLoadFailed(const GError* error) {
  // A load stopped by its time-out failed; one stopped by anything else was
  // cancelled.
  bool cancelled = isCancellation(error) && !timedOut_;
  timedOut_ = false;
  provisionalFailed_ = true;
  cancelLoadTimeout();
  if (events_) events_->provisionalLoadFailed(cancelled);
}

WebKitWebView* GtkMainWindow::openPopup(WebKitWebView* opener) {
  return popups_->open(opener, gtk_window_get_application(GTK_WINDOW(window_)));
}

void GtkMainWindow::chooseSaveLocation(const std::string& proposedName,
                                       std::function<void(std::optional<std::string>)> done) {
  runSaveDialog(GTK_WINDOW(window_), proposedName, std::move(done));
}

void GtkMainWindow::showAlert(const std::string& title, const std::string& text, bool modal) {
  // On the window as a sheet would be; on its own, application-modal, when
  // the window is hidden.
  gtk::showAlert(modal ? nullptr : GTK_WINDOW(window_), gtk_window_get_application(GTK_WINDOW(window_)),
            {.title = title, .text = text});
}

void GtkMainWindow::cancelLoadTimeout() {
  if (loadTimeout_) clock_.cancel(*loadTimeout_);
  loadTimeout_.reset();
}

void GtkMainWindow::reload() { webkit_web_view_reload(webView_); }

std::optional<std::string> GtkMainWindow::currentUri() const {
  const char* uri = webkit_web_view_get_uri(webView_);
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

std::optional<std::string> GtkMainWindow::documentUri() const {
  WebKitWebResource* main = webkit_web_view_get_main_resource(webView_);
  const char* uri = main ? webkit_web_resource_get_uri(main) : nullptr;
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

std::optional<std::string> GtkMainWindow::backItemUri() const {
  WebKitBackForwardListItem* item =
      webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(webView_));
  if (!item) return std::nullopt;
  const char* uri = webkit_back_forward_list_item_get_uri(item);
  return std::string(uri ? uri : "");
}

bool GtkMainWindow::canGoForward() const { return webkit_web_view_can_go_forward(webView_); }

void GtkMainWindow::goBack() { webkit_web_view_go_back(webView_); }

void GtkMainWindow::goForward() { webkit_web_view_go_forward(webView_); }

void GtkMainWindow::evaluate(const std::string& script) {
  // With no web process there is no page to run it in, as WebKit's
  // evaluation would find.
  if (processGone_) return;
  runScript(webView_, script);
}

void GtkMainWindow::evaluateBool(const std::string& script,
                                 std::function<void(std::optional<bool>)> done) {
  // Not runScript(): the answer is read, and only WebKit's own evaluation
  // hands a script's result back to this process.
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, evaluate_bool_cb,
                                      glib::toUserData(BoolDone(std::move(done))));
}

void GtkMainWindow::callAsync(const std::string& body, std::function<void()> done) {
  // WebKit's asynchronous call, unlike an evaluation, waits for the promise
  // the body returns, so that a page may answer after its own awaits.
  webkit_web_view_call_async_javascript_function(
      webView_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      call_async_cb, glib::toUserData(CallDone(std::move(done))));
}

}  // namespace qv::gtk
