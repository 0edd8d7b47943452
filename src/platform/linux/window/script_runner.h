#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace qv::gtk {

// Runs a script in the main frame of `view`'s page, in the page's own world,
// without waiting and without its result: every page script whose result
// nobody reads (the window's, and the bridge's replies in the view that
// asked) goes this one way, in the order given.
void runScript(WebKitWebView* view, const std::string& script);

}  // namespace qv::gtk
