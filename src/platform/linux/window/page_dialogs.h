#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace qv::gtk {

// The page's own dialogs and the native dialogs the window shows (alerts
// are in alert.h). Each
// dialog keeps what it answers (a reference to WebKit's request, or the
// caller's callback) and nothing of the window, so it may outlive it.

// alert, confirm and prompt, modal on `parent`; the page's script waits
// until the dialog is closed. A page's "leave this page?" question is
// answered "leave" without asking. Returns whether the dialog was handled.
bool runScriptDialog(GtkWindow* parent, WebKitScriptDialog* dialog);

// The page's file input: the native file chooser on `parent`.
void runFileChooser(GtkWindow* parent, WebKitFileChooserRequest* request);

// The native save dialog on `parent`, in the Downloads folder with the
// proposed name; none when cancelled.
void runSaveDialog(GtkWindow* parent, const std::string& proposedName,
                   std::function<void(std::optional<std::string>)> done);

}  // namespace qv::gtk
