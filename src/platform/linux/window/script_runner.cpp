#include "platform/linux/window/script_runner.h"

namespace qv::gtk {

void runScript(WebKitWebView* view, const std::string& script) {
  // The script goes to the web process extension ("qv-run"), which runs it
  // in the main frame. WebKit's own evaluation hands every result back as a
  // JSCValue, even when no callback asks for it, and so starts a JavaScript
  // engine in this process (about 6 MB) at the first script.
  //
  // A text that a GVariant string cannot carry (a NUL, broken UTF-8) takes
  // WebKit's way.
  if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new("qv-run", g_variant_new_string(script.c_str())), nullptr,
      nullptr, nullptr);
}

}  // namespace qv::gtk
