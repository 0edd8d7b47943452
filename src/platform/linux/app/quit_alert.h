#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace qv::gtk {

// Shows the unsaved-changes alert, modal on `parent` (or on its own when
// there is none or it is hidden), with Cancel as the default button. Answers
// true when the user chose "Quit Anyway".
void askToQuitAnyway(GtkWindow* parent, std::function<void(bool)> answer);

}  // namespace qv::gtk
