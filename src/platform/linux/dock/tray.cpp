/*
 * Makes one item through `makeItem` and passes menus, icons and labels on to it. The menu is read
 * anew from `items_` at construction and at each refresh(); without an item these calls do
 * nothing.
 */
#include "platform/linux/dock/tray.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qv::gtk {
namespace {

// The X11 window that hosts may raise for the item: the application's main
// window, which exists before the tray is built; none under Wayland.
std::uint32_t mainWindowId(GApplication* app) {
#ifdef GDK_WINDOWING_X11
  if (!GTK_IS_APPLICATION(app)) return 0;
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
  // GTK lists the most recently focused window first, so this takes the least recently focused
  // one. A window not yet realized has no GdkWindow and gives 0, like an empty list.
  GdkWindow* window =
      windows ? gtk_widget_get_window(GTK_WIDGET(g_list_last(windows)->data)) : nullptr;
  if (window && GDK_IS_X11_WINDOW(window))
    return static_cast<std::uint32_t>(gdk_x11_window_get_xid(window));
#endif
  return 0;
}

}  // namespace

Tray::Tray(GApplication* app, const std::string& iconPath,
           std::function<std::vector<TrayItem>()> items, const MakeItem& makeItem,
           std::function<void()> menuOpens)
    : items_(std::move(items)) {
  const char* id = g_application_get_application_id(app);
  item_ = makeItem({.app = app,
                    .id = id ? id : "quorvel",
                    .title = "Quorvel",
                    .icon = iconPath,
                    .windowId = mainWindowId(app),
                    .rightToLeft = gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL,
                    .menuOpens = std::move(menuOpens)});
  // With an item made, this calls `items_` before the constructor returns, so whatever it reads
  // must be ready by then.
  refresh();
}

Tray::~Tray() = default;

void Tray::refresh() {
  if (item_) item_->setMenu(items_());
}

void Tray::setIcon(const std::string& path) {
  if (item_) item_->setIcon(path);
}

void Tray::setLabel(const std::optional<std::string>& label) {
  if (item_) item_->setLabel(label ? *label : "", label ? "\u25CF 00:00:00" : "");
}

}  // namespace qv::gtk
