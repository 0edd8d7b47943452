// Turns a web view's signals into plain values for the controller and its
// answers back into WebKit calls. The decisions themselves are the
// controller's.

#include "platform/linux/window/web_view_binding.h"

#include "util/log.h"

#include <libsoup/soup.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/linux/window/page_dialogs.h"
#include "platform/linux/window/script_runner.h"
#include "util/secret_text.h"

namespace qv::gtk {
namespace {

std::optional<std::string> requestUri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return std::nullopt;
  return std::string(uri);
}

WebViewBinding* binding(gpointer data) { return static_cast<WebViewBinding*>(data); }

// A weak reference to a view, shared by the reply channels of its messages.
struct WeakView {
  explicit WeakView(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
  ~WeakView() { g_weak_ref_clear(&ref); }
  WeakView(const WeakView&) = delete;
  WeakView& operator=(const WeakView&) = delete;
  GWeakRef ref;
};

// Runs scripts in `view` while it exists (a pop-up may close before its
// call is answered), the way of every other page script.
std::function<void(const std::string&)> replyChannel(WebKitWebView* view) {
  return [weak = std::make_shared<WeakView>(view)](const std::string& script) {
    auto* target = static_cast<WebKitWebView*>(g_weak_ref_get(&weak->ref));
    if (!target) return;
    runScript(target, script);
    g_object_unref(target);
  };
}

}  // namespace

WebViewBinding::WebViewBinding(WebKitWebView* view, WebViewHost& host, bool isMain)
    : view_(view), host_(host), isMain_(isMain) {
  auto connect = [this](const char* signal, GCallback callback) {
    handlers_.push_back(g_signal_connect(view_, signal, callback, this));
  };
  connect("decide-policy", G_CALLBACK(decide_policy_cb));
  connect("load-failed", G_CALLBACK(load_failed_cb));
  connect("web-process-terminated", G_CALLBACK(web_process_terminated_cb));
  connect("create", G_CALLBACK(create_cb));
  connect("script-dialog", G_CALLBACK(script_dialog_cb));
  connect("run-file-chooser", G_CALLBACK(file_chooser_cb));
  connect("permission-request", G_CALLBACK(permission_cb));
  connect("user-message-received", G_CALLBACK(user_message_cb));
}

WebViewBinding::~WebViewBinding() {
  for (gulong handler : handlers_) g_signal_handler_disconnect(view_, handler);
}

GtkWindow* WebViewBinding::windowOfView() const {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : host_.mainWindow();
}

gboolean WebViewBinding::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  WindowEvents* events = binding(data)->host_.events();
  if (!events) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
    const char* uri = webkit_uri_response_get_uri(answer);
    bool isHttp = uri && (g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:"));
    std::optional<std::string> disposition;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(answer)) {
      if (const char* value = soup_message_headers_get_one(headers, "Content-Disposition")) {
        disposition = value;
      }
    }
    bool canShow = webkit_response_policy_decision_is_mime_type_supported(response);
    if (events->responseIsDownload(isHttp, disposition, canShow)) {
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
  plain.linkActivated =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // WebKitGTK does not say which frame a navigation is for. One the user
  // started is taken as the main frame's; one a script started on its own
  // as a subframe's, so that an embedded frame never opens the browser.
  plain.target = webkit_navigation_action_is_user_gesture(action)
                     ? NavigationAction::Target::MainFrame
                     : NavigationAction::Target::Subframe;
  switch (events->navigationRequested(plain)) {
    case NavigationPolicy::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationPolicy::Download:
      webkit_policy_decision_download(decision);
      break;
    case NavigationPolicy::Cancel:
    case NavigationPolicy::CancelAndOpenOutside:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean WebViewBinding::load_failed_cb(WebKitWebView*, WebKitLoadEvent event, gchar*,
                                        GError* error, gpointer data) {
  auto* self = binding(data);
  if (self->isMain_ && (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED)) {
    self->host_.mainLoadFailed(error);
  }
  return TRUE;  // no error page: the window keeps what it showed
}

void WebViewBinding::web_process_terminated_cb(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = binding(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded the memory limit"
                                                                         : "was terminated by the program";
  logError(std::string("The web process ") + why,
           {{"VIEW", self->isMain_ ? "main" : "pop-up"}, {"REASON", why}});
  WindowEvents* events = self->host_.events();
  if (!events) return;
  // The reload may come later, when a pop-up's view may be gone.
  auto* weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, view);
  auto holder = std::shared_ptr<GWeakRef>(weak, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    g_free(ref);
  });
  events->webProcessTerminated(self->isMain_, [holder] {
    if (auto* alive = static_cast<WebKitWebView*>(g_weak_ref_get(holder.get()))) {
      webkit_web_view_reload(alive);
      g_object_unref(alive);
    }
  });
}

GtkWidget* WebViewBinding::create_cb(WebKitWebView* view, WebKitNavigationAction* action,
                                     gpointer data) {
  auto* self = binding(data);
  WindowEvents* events = self->host_.events();
  if (!events) return nullptr;
  auto uri = requestUri(webkit_navigation_action_get_request(action));
  if (!events->popupRequested(uri)) return nullptr;
  return GTK_WIDGET(self->host_.openPopup(view));
}

gboolean WebViewBinding::script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog,
                                          gpointer data) {
  return runScriptDialog(binding(data)->windowOfView(), dialog);
}

gboolean WebViewBinding::file_chooser_cb(WebKitWebView*, WebKitFileChooserRequest* request,
                                         gpointer data) {
  runFileChooser(binding(data)->windowOfView(), request);
  return TRUE;
}

gboolean WebViewBinding::permission_cb(WebKitWebView* view, WebKitPermissionRequest* request,
                                       gpointer data) {
  WindowEvents* events = binding(data)->host_.events();
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !events) return FALSE;
  // WebKitGTK's request names no origin, so it is taken as the page's; and
  // as any frame might have asked, none may be of another origin.
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && events->mediaCaptureRequested(uri, binding(data)->foreignFrame_)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean WebViewBinding::user_message_cb(WebKitWebView* view, WebKitUserMessage* message,
                                         gpointer data) {
  auto* self = binding(data);
  if (g_strcmp0(webkit_user_message_get_name(message), "qv-frame") == 0) {
    // A frame got a new document (sent by the web process extension).
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) return TRUE;
    gboolean mainFrame = FALSE;
    const char* uri = nullptr;
    g_variant_get(parameters, "(b&s)", &mainFrame, &uri);
    WindowEvents* events = self->host_.events();
    if (mainFrame) {
      self->foreignFrame_ = false;
    } else if (!events || events->isForeignFrame(uri)) {
      self->foreignFrame_ = true;  // until the main frame's next document
    }
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "qv") != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sbs)"))) return TRUE;
  const char* json = nullptr;
  gboolean mainFrame = FALSE;
  const char* uri = nullptr;
  g_variant_get(parameters, "(&sb&s)", &json, &mainFrame, &uri);
  PageMessage page{DesktopBridge::parseBody(json), mainFrame != FALSE, uri, replyChannel(view)};
  if (DesktopBridge* bridge = self->host_.bridge()) bridge->receive(page);
  // A "savePassword" call's body holds the password.
  wipeStrings(page.body);
  return TRUE;
}

}  // namespace qv::gtk
