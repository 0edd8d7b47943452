#pragma once

#include <glib-object.h>
#include <gtk/gtk.h>

namespace qv::gtk {

// The entry points of the tray's indicator module (Contents/lib/
// libquorvel-tray.so): the StatusNotifier item of libayatana-appindicator,
// with the D-Bus menu and indicator libraries it brings. Linked into the
// program, those five libraries cost every start about 13 ms of symbol
// binding before main(), on the way to the first page; loaded with the tray,
// after the window, they cost that once the page is on its way.
struct IndicatorModuleApi {
  // The module's build (buildId()), first in every build's table: the
  // program uses the table only when it is its own build's.
  const char* buildId = nullptr;
  // A new indicator for application `id` with the icon at `iconPath` and
  // `menu`, shown at once; the caller owns the reference.
  GObject* (*create)(const char* id, const char* iconPath, const char* title, GtkMenu* menu) = nullptr;
  void (*setIcon)(GObject* indicator, const char* path, const char* description) = nullptr;
  // The label next to the icon, and the longest text it will hold (panels
  // reserve its width); empty texts remove it.
  void (*setLabel)(GObject* indicator, const char* label, const char* guide) = nullptr;
};

}  // namespace qv::gtk

extern "C" const qv::gtk::IndicatorModuleApi* quorvel_indicator_module();
