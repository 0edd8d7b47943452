// Web process extension: installs the page's "qv" message channel
// (window.webkit.messageHandlers.qv.postMessage) in every frame and sends each
// message to the view together with what WebKit knows of the frame that
// posted it: whether it is the main frame, and its address. It also tells the
// view of each frame's new document ("qv-frame"), and runs in the main frame
// the scripts whose result the view does not need ("qv-run"), so that the
// view starts no JavaScript engine of its own for them.
//
// Why a web process extension at all: WebKitGTK's own channel,
// WebKitUserContentManager's "script-message-received", hands the view the
// message but not the frame that sent it (still so in WebKitGTK 2.50; no
// release has changed it yet), and
// nothing the page writes can be trusted to say where a message came from.
// The bridge must refuse messages from frames other than the top-level
// document of the server's origin, so the sender has to come from WebKit
// itself. The channel can go once the view's signal reports the sending
// frame; the scripts' runner stays while WebKit's evaluation from the view
// builds a result in the view's process. This is the only code that runs
// inside the web process.
//
// Every new web process loads the extension from the bundle on disk, which
// an update may have replaced under the running program: the program hands
// each web process its build identifier, and an extension of another build
// installs nothing and tells the program so ("qv-other-build").

#include <jsc/jsc.h>
#include <sys/prctl.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/build_id.h"

namespace {

WebKitWebExtension* extension = nullptr;

// The page's messages pass through here, the master password among them, and
// the unlock reply puts it into the page: this process is kept from core
// files and from other processes' ptrace and /proc/PID/mem like the
// application's. The choice comes from the environment, which WebKit's
// launcher passes on to every web process unchanged, so a developer's
// QUORVEL_ALLOW_DEBUGGER=1 reaches them without the view having to forward it,
// and it holds before any page runs.
void keep_memory_private() {
  const char* allow = std::getenv("QUORVEL_ALLOW_DEBUGGER");
  if (allow && std::strcmp(allow, "1") == 0) {
    g_log("quorvel", G_LOG_LEVEL_MESSAGE,
          "QUORVEL_ALLOW_DEBUGGER=1: the web process stays dumpable");
    return;
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    g_log("quorvel", G_LOG_LEVEL_WARNING, "Could not make the web process non-dumpable: %s",
          std::strerror(errno));
  }
}

// Where the frame's current JavaScript context is kept (a reference of ours),
// from its document's start until the next document or the frame's end.
// Without it the context's wrapper would be made and dropped at every
// message, and each drop tells the engine that a whole object graph was let
// go, which schedules a collection: eight in 2,000 calls where one is due.
constexpr const char* kContextKey = "quorvel-js-context";

struct Sender {
  guint64 pageId;
  // Weak: the frame keeps its context, whose global object keeps the
  // function that owns this; a strong reference would keep all of them
  // once the frame has gone.
  GWeakRef frame;
};

void free_sender_cb(gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  g_weak_ref_clear(&sender->frame);
  delete sender;
}

void post_message_cb(JSCValue* message, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(extension, sender->pageId);
  if (!page || !message) return;
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&sender->frame));
  if (!frame) return;  // the frame has gone: there is nobody to answer
  // Plain objects only, as the page's structured messages are; anything that
  // does not serialise is dropped by the application as malformed.
  char* json = jsc_value_to_json(message, 0);
  const char* uri = webkit_frame_get_uri(frame);
  GVariant* parameters = g_variant_new("(sbs)", json ? json : "null",
                                       webkit_frame_is_main_frame(frame), uri ? uri : "");
  g_object_unref(frame);
  // The text may hold a password being saved: gone before it is freed.
  if (json) explicit_bzero(json, std::strlen(json));
  g_free(json);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("qv", parameters), nullptr,
                                       nullptr, nullptr);
}

void window_object_cleared_cb(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  // Every new document of every frame, so that the view knows which origins
  // the page holds (its permission requests name none).
  const char* uri = webkit_frame_get_uri(frame);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new("qv-frame", g_variant_new("(bs)", webkit_frame_is_main_frame(frame),
                                                        uri ? uri : "")),
      nullptr, nullptr, nullptr);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* sender = new Sender{webkit_web_page_get_id(page), {}};
  g_weak_ref_init(&sender->frame, frame);
  JSCValue* post = jsc_value_new_function(context, "postMessage", G_CALLBACK(post_message_cb),
                                          sender, free_sender_cb, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* channel = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(channel, "postMessage", post);
  JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(handlers, "qv", channel);
  JSCValue* webkit = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(webkit, "messageHandlers", handlers);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, "webkit", webkit);
  g_object_unref(global);
  g_object_unref(webkit);
  g_object_unref(handlers);
  g_object_unref(channel);
  g_object_unref(post);
  // Ours passes to the frame; the previous document's context is let go.
  g_object_set_data_full(G_OBJECT(frame), kContextKey, context, g_object_unref);
}

// "qv-run": a script of the view's for the main frame's page, in the page's
// own world, as the view's evaluation would run it; its result and any
// exception are dropped.
gboolean page_message_cb(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "qv-run") != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  gsize length = 0;
  const char* script = g_variant_get_string(parameters, &length);
  // Deprecated for site isolation, where the main frame may live in another
  // web process; this 4.1 API has no such split, and the message goes to the
  // process that holds the page's main frame.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* result = jsc_context_evaluate(context, script, static_cast<gssize>(length));
  if (result) g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return TRUE;
}

void page_created_cb(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(page_message_cb), nullptr);
}

// Whether the program that started this web process is of this build; when
// not, the program hears of it. `data` is the program's build identifier.
bool same_build(WebKitWebExtension* ext, const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  const char* program =
      variant && g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING) ? g_variant_get_string(variant, nullptr) : "";
  if (std::strcmp(program, qv::buildId()) == 0) return true;
  g_log("quorvel", G_LOG_LEVEL_WARNING,
        "The web process extension (build %s) is of another build than the program (%s): "
        "the page gets no desktop bridge",
        qv::buildId(), *program ? program : "none");
  webkit_web_extension_send_message_to_context(
      ext, webkit_user_message_new("qv-other-build", g_variant_new_string(qv::buildId())), nullptr, nullptr,
      nullptr);
  return false;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* ext,
                                                                                const GVariant* data) {
  // Kept private also when refusing: the page itself still holds the passwords it shows.
  keep_memory_private();
  if (!same_build(ext, data)) return;
  extension = ext;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared_cb), nullptr);
  g_signal_connect(ext, "page-created", G_CALLBACK(page_created_cb), nullptr);
}
