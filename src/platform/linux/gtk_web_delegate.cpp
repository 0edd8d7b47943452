// The main window's answers to its web views: navigation and response
// policy, pop-up windows, page dialogs, file pickers, camera and microphone
// requests, downloads, and the native save dialog and alerts. The decisions
// themselves are the controller's; this file turns WebKit's signals into
// plain values and the answers back into WebKit calls.

#include <libsoup/soup.h>

#include <memory>

#include "platform/linux/glib_callback.h"
#include "platform/linux/gtk_main_window.h"

namespace qv::gtk {
namespace {

// This is only the starting size: openPopup passes it as the window's default, so the user can
// still resize the pop-up.
constexpr int kPopupWidth = 1000;
constexpr int kPopupHeight = 780;
// A size request is a minimum in GTK, so the prompt's entry gets at least this much room and may
// be laid out larger.
constexpr int kPromptWidth = 300;
constexpr int kPromptHeight = 24;

// The string WebKit returns belongs to the request, so it is copied before it is handed on. A
// missing request and a request without an address both give nullopt, which the controller can
// tell apart from an empty address.
std::optional<std::string> requestUri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return std::nullopt;
  return std::string(uri);
}

// Cancellations are WebKit's "cancelled" network error and the policy errors
// of a navigation that a decision stopped.
bool isCancellation(const GError* error) {
  // g_error_matches accepts a null error and gives false, so only the second test needs its own
  // null check. The whole policy domain counts, whatever the code: a main-window load that
  // decide_policy_cb turned into a download ends with such an error and is not a failure.
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         (error && error->domain == WEBKIT_POLICY_ERROR);
}

// GLib returns null when the user has no download folder configured. That becomes an empty string,
// which chooseSaveLocation takes to mean that the dialog keeps its own starting folder.
std::string downloadsFolder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder ? folder : "";
}

}  // namespace

// Both the main view and the pop-ups come through here, so they share one set of handlers and one
// controller. The handlers get the window as a bare pointer and rely on it being alive while the
// view can still emit signals. Only load-failed differs: the controller is told about the main
// view's loads alone.
void GtkMainWindow::attachWebView(WebKitWebView* view, bool isMain) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), isMain ? this : nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), this);
  g_signal_connect(view, "create", G_CALLBACK(create_cb), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), this);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(file_chooser_cb), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_cb), this);
  g_signal_connect(view, "user-message-received", G_CALLBACK(user_message_cb), this);
}

// Dialogs must sit above the window whose page asked for them, which may be a pop-up.
// gtk_widget_get_toplevel returns the topmost widget even if it is no window, for example the view
// itself before it is placed in one, hence the check and the fall back to the main window.
GtkWindow* GtkMainWindow::windowOf(WebKitWebView* view) const {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : GTK_WINDOW(window_);
}

// Returning TRUE tells WebKit that the decision has been answered here, so each path that does so
// must first call use, download or ignore. FALSE leaves the decision to WebKit's default, which is
// to go ahead; that is also what happens while no controller is attached.
gboolean GtkMainWindow::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (!self->events_) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
    const char* uri = webkit_uri_response_get_uri(answer);
    bool isHttp = uri && (g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:"));
    std::optional<std::string> disposition;
    // Responses that did not come over HTTP may have no headers. The disposition then stays
    // nullopt, the same as for an HTTP response that lacks the header, while a header that is
    // present is passed on unparsed.
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(answer)) {
      if (const char* value = soup_message_headers_get_one(headers, "Content-Disposition")) {
        disposition = value;
      }
    }
    // This says whether WebKit can display the content type itself. It is one of three inputs; the
    // controller weighs it against the scheme and the disposition.
    bool canShow = webkit_response_policy_decision_is_mime_type_supported(response);
    if (self->events_->responseIsDownload(isHttp, disposition, canShow)) {
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  // A new window is decided when WebKit asks for it ("create"), so that an
  // outside address is handed over once.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;

  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationAction plain;
  plain.uri = requestUri(webkit_navigation_action_get_request(action));
  // Only a clicked link sets this. Form submissions, reloads, back and forward moves and script
  // navigations leave it false, even when a user gesture led to them.
  plain.linkActivated =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // WebKitGTK does not say which frame a navigation is for. One the user
  // started is taken as the main frame's; one a script started on its own
  // as a subframe's, so that an embedded frame never opens the browser.
  plain.target = webkit_navigation_action_is_user_gesture(action)
                     ? NavigationAction::Target::MainFrame
                     : NavigationAction::Target::Subframe;
  // Each policy needs a case that answers the decision, because the function returns TRUE after
  // the switch whatever was chosen.
  switch (self->events_->navigationRequested(plain)) {
    case NavigationPolicy::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationPolicy::Download:
      webkit_policy_decision_download(decision);
      break;
    // For WebKit both mean that the navigation stops. Nothing is opened from this switch, so
    // handing the address to the outside is not this function's part.
    case NavigationPolicy::Cancel:
    case NavigationPolicy::CancelAndOpenOutside:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean GtkMainWindow::load_failed_cb(WebKitWebView*, WebKitLoadEvent event, gchar*,
                                       GError* error, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);  // null for pop-ups
  // Only failures before the page is committed are reported. Once content has begun to arrive the
  // event is WEBKIT_LOAD_COMMITTED, and the failure passes without a call to the controller.
  if (self && (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED)) {
    // A load stopped by its time-out failed; one stopped by anything else
    // was cancelled.
    bool cancelled = isCancellation(error) && !self->timedOut_;
    // The flag belongs to the load that just ended, so it is cleared once it has been read; left
    // set, it would make the next real cancellation look like a failure. For example, a cancelled
    // error with timedOut_ true gives cancelled = false, and the same error on the following load
    // gives true. The flag and the timer are both settled before the controller is told, so a load
    // begun from inside that call starts fresh.
    self->timedOut_ = false;
    self->cancelLoadTimeout();
    if (self->events_) self->events_->provisionalLoadFailed(cancelled);
  }
  return TRUE;  // no error page: the window keeps what it showed
}

// The reason for the end is not looked at: a crash and an exceeded memory limit both lead to a
// reload. This holds for pop-ups too, and each view reloads its own page.
void GtkMainWindow::web_process_terminated_cb(WebKitWebView* view,
                                              WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
}

// Builds the window but neither shows it nor loads anything: WebKit loads the requested address
// into the returned view and emits ready-to-show when the window may appear. The window owns the
// view, and popups_ holds plain pointers that the destroy handler removes.
WebKitWebView* GtkMainWindow::openPopup(WebKitWebView* opener) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quorvel");
  gtk_window_set_default_size(GTK_WINDOW(window), kPopupWidth, kPopupHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // A window that belongs to the application keeps it running while the window exists, and is
  // listed among its windows.
  gtk_window_set_application(GTK_WINDOW(window), gtk_window_get_application(GTK_WINDOW(window_)));
  // Same web process, settings, page shim and message channel as the opener.
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
  // The new view starts with a floating reference, which the container takes over. Adding it
  // before any handler runs also lets windowOf and the handlers below find the pop-up as its top
  // level.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  attachWebView(view, false);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                     gtk_widget_show_all(top);
                     gtk_window_present(GTK_WINDOW(top));
                   }),
                   nullptr);
  // Emitted when the page closes itself, for instance with window.close(). Destroying the window
  // takes the view with it and runs the destroy handler below.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                   }),
                   nullptr);
  // Runs for a close by the page and by the user alike. It changes popups_ during the destruction,
  // so code that destroys pop-ups must not be iterating over that list at the same time.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto& popups = static_cast<GtkMainWindow*>(data)->popups_;
                     std::erase(popups, w);
                   }),
                   this);
  popups_.push_back(window);
  return view;
}

// Returning null makes WebKit open nothing, which is the answer both for a refused pop-up and for
// a missing controller. The view that asked is passed on as the opener, since WebKit requires the
// new view to be related to it; a pop-up can therefore open further pop-ups the same way.
GtkWidget* GtkMainWindow::create_cb(WebKitWebView* view, WebKitNavigationAction* action,
                                    gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (!self->events_) return nullptr;
  auto uri = requestUri(webkit_navigation_action_get_request(action));
  if (!self->events_->popupRequested(uri)) return nullptr;
  return GTK_WIDGET(self->openPopup(view));
}

// Shows the dialog without blocking the main loop. The reference taken for the response handler
// keeps the page's request open after this function returns, and TRUE stops WebKit from showing a
// dialog of its own.
gboolean GtkMainWindow::script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* dialog,
                                         gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // The question about leaving a page is left to WebKit's own dialog.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  bool ask = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  // The page's message goes in as an argument to "%s". Used as the format itself, a message such
  // as "100% sure" would be read as a format string.
  GtkWidget* alert = gtk_message_dialog_new(
      self->windowOf(view), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_dialog_add_button(GTK_DIALOG(alert), "OK", GTK_RESPONSE_OK);
  if (ask) gtk_dialog_add_button(GTK_DIALOG(alert), "Cancel", GTK_RESPONSE_CANCEL);
  // Together with the entry's activates-default setting, this makes Enter in a prompt count as OK.
  gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, kPromptWidth, kPromptHeight);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert))),
                      entry);
    // The entry is added to the message area by hand, and gtk_widget_show on the dialog does not
    // show added children, so it has to be shown itself.
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
    // A borrowed pointer by which the response handler finds the entry again. The dialog owns the
    // entry, so both live equally long.
    g_object_set_data(G_OBJECT(alert), "entry", entry);
  }
  // The page's script waits until the dialog is closed.
  g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer page) {
                     auto* request = static_cast<WebKitScriptDialog*>(page);
                     // Anything but the OK button counts as a refusal, including closing the
                     // dialog with Escape or from its title bar.
                     bool ok = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(request)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(request, ok);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT:
                         // Cancelling answers no value (null) to the page.
                         if (ok) {
                           auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(d), "entry"));
                           // OK with an empty entry answers an empty string, which the page can
                           // tell from the null of a cancelled prompt.
                           webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(entry));
                         }
                         break;
                       default:
                         break;
                     }
                     // The answer must be set before this call, which lets the page's script
                     // continue. The unref then drops the reference taken when the handler was
                     // connected, and the dialog goes last because the entry's text lives in it.
                     webkit_script_dialog_close(request);
                     webkit_script_dialog_unref(request);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   webkit_script_dialog_ref(dialog));
  gtk_widget_show(alert);
  return TRUE;
}

gboolean GtkMainWindow::file_chooser_cb(WebKitWebView* view, WebKitFileChooserRequest* request,
                                        gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // The null title and labels select GTK's defaults. A native chooser is no widget and has no
  // parent that owns it, so the reference from its creation is kept until the response handler
  // drops it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, self->windowOf(view), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer r) {
                     auto* request = static_cast<WebKitFileChooserRequest*>(r);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       // WebKit expects an array that ends in null, so two chosen files give three
                       // elements. The array only borrows the names from the list, which is why
                       // the list is freed after select_files.
                       std::vector<const char*> paths;
                       for (GSList* it = files; it; it = it->next) {
                         paths.push_back(static_cast<const char*>(it->data));
                       }
                       paths.push_back(nullptr);
                       webkit_file_chooser_request_select_files(request, paths.data());
                       g_slist_free_full(files, g_free);
                     } else {
                       // Cancelling is an answer too: without it the page's request would stay
                       // open.
                       webkit_file_chooser_request_cancel(request);
                     }
                     g_object_unref(request);
                     g_object_unref(d);
                   }),
                   g_object_ref(request));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

gboolean GtkMainWindow::permission_cb(WebKitWebView* view, WebKitPermissionRequest* request,
                                      gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // Only camera and microphone requests are decided here. Other kinds, such as location, get
  // WebKit's default, which is to deny them; the same goes for media requests while no controller
  // is attached.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !self->events_) return FALSE;
  // The request names no origin of its own: it is the page's.
  const char* uri = webkit_web_view_get_uri(view);
  // A view that has loaded nothing has no address, and its request is denied without asking the
  // controller.
  if (uri && self->events_->mediaCaptureRequested(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkMainWindow::download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // The number ties together all calls to the controller about one download. It is stored on the
  // download object so that the handlers, which get only the object and the window, can read it
  // back.
  std::uint64_t id = self->nextDownload_++;
  g_object_set_data(G_OBJECT(download), "quorvel-id", GSIZE_TO_POINTER(id));
  // Without this WebKit fails a download whose destination already exists. The question about
  // replacing a file is asked by the dialog in chooseSaveLocation instead.
  webkit_download_set_allow_overwrite(download, TRUE);
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer owner) -> gboolean {
                     auto* self = static_cast<GtkMainWindow*>(owner);
                     if (!self->events_) return FALSE;
                     auto id = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(d), "quorvel-id"));
                     // The controller may answer long after this handler has returned, so the
                     // download is kept alive until then. The callback releases that reference, so
                     // it must be called exactly once: a second call would release a reference it
                     // does not own, and no call would leak the download.
                     g_object_ref(d);
                     self->events_->downloadNeedsDestination(
                         id, suggested ? suggested : "", [d](std::optional<std::string> path) {
                           if (path) {
                             webkit_download_set_destination(d, path->c_str());
                           } else {
                             // This leads to "failed" with the cancelled-by-user error and then to
                             // "finished". The first reports downloadFinished and sets the mark,
                             // the second sees the mark and returns, so the controller hears of
                             // the end once.
                             webkit_download_cancel(d);
                           }
                           g_object_unref(d);
                         });
                     return TRUE;
                   }),
                   self);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer owner) {
                     auto* self = static_cast<GtkMainWindow*>(owner);
                     if (g_object_get_data(G_OBJECT(d), "quorvel-failed")) return;
                     auto id = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(d), "quorvel-id"));
                     if (self->events_) self->events_->downloadFinished(id);
                   }),
                   self);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer owner) {
                     auto* self = static_cast<GtkMainWindow*>(owner);
                     // WebKit also reports "finished" after a failure.
                     g_object_set_data(G_OBJECT(d), "quorvel-failed", GINT_TO_POINTER(1));
                     auto id = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(d), "quorvel-id"));
                     if (!self->events_) return;
                     // The user cancelled the save dialog: nothing to report.
                     if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                       self->events_->downloadFinished(id);
                     } else {
                       self->events_->downloadFailed(id, error ? error->message : "");
                     }
                   }),
                   self);
}

// Returns as soon as the dialog is shown; the answer arrives later through done, with nullopt when
// the user cancels. The callback is moved to the heap because it has to outlive this call.
void GtkMainWindow::chooseSaveLocation(const std::string& proposedName,
                                       std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Save File", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* panel = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_create_folders(panel, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(panel, TRUE);
  if (std::string folder = downloadsFolder(); !folder.empty()) {
    gtk_file_chooser_set_current_folder(panel, folder.c_str());
  }
  // In a save dialog this fills in the name field and, unlike selecting a file, does not need the
  // file to exist.
  gtk_file_chooser_set_current_name(panel, proposedName.c_str());
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto done = fromUserData<Done>(data);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // GTK gives null when the choice has no local path, and done then receives
                       // nullopt just as for a cancelled dialog.
                       if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = file;
                         g_free(file);
                       }
                     }
                     g_object_unref(d);
                     (*done)(path);
                   }),
                   toUserData(Done(std::move(done))));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The parameter chooses the parent, not the modality, which is set in both cases. With modal false
// the alert belongs to the main window and is destroyed with it; with true it has no parent, so
// the destroy-with-parent flag has no effect. The function does not wait for the user.
void GtkMainWindow::showAlert(const std::string& title, const std::string& text, bool modal) {
  // On the window as a sheet would be; on its own, application-modal, when
  // the window is hidden.
  GtkWidget* alert = gtk_message_dialog_new(
      modal ? nullptr : GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
      GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", text.c_str());
  gtk_window_set_modal(GTK_WINDOW(alert), TRUE);
  // The title also names the dialog to the window list and assistive tools.
  gtk_window_set_title(GTK_WINDOW(alert), title.c_str());
  // Without a parent nothing else ties the alert to the application, so it is added here.
  if (modal) {
    gtk_window_set_application(GTK_WINDOW(alert), gtk_window_get_application(GTK_WINDOW(window_)));
  }
  // Any response closes the alert, whether it comes from the button or from closing the window;
  // nobody is told which.
  g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(alert);
}

}  // namespace qv::gtk
