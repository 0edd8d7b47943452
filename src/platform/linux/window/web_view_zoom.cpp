/*
 * Passes the zoom level straight to the web view, keeping no copy.
 */
#include "platform/linux/window/web_view_zoom.h"

namespace qv::gtk {

// Even this read may create the window, through view_().
double WebViewZoom::level() { return webkit_web_view_get_zoom_level(view_()); }

void WebViewZoom::setLevel(double level) { webkit_web_view_set_zoom_level(view_(), level); }

}  // namespace qv::gtk
