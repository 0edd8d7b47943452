#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace qv::gtk {

// The application's actions, their accelerators and the main menu model.
// Every command is an application action, so the menus, the tray, the
// keyboard and D-Bus (org.gtk.Actions on the application's object path)
// reach the same code.
class Menus {
 public:
  using Handlers = std::map<std::string, std::function<void()>>;

  // Adds one action per handler. Handlers for the standard window and
  // editing items come from standardHandlers(). The update command,
  // "check-for-updates-menu", can be activated only when updates are
  // configured: from the menus, the tray and D-Bus alike.
  Menus(GtkApplication* app, Handlers handlers, bool updatesEnabled);
  ~Menus();
  Menus(const Menus&) = delete;
  Menus& operator=(const Menus&) = delete;

  // Installs the menu bar and the accelerators; call once the application
  // has started.
  void install();
  // Where the desktop does not show application menus, the window gets the
  // menu as a button in its header bar.
  void attach(GtkWindow* window);

  // The items that act on the active window or its focused widget: window
  // commands, editing, the about dialog with `version` (and, for a bundle
  // of the package manager, a word on where its updates come from).
  static Handlers standardHandlers(GtkApplication* app, std::string version, bool packageManaged = false);

 private:
  static void activate_cb(GSimpleAction* action, GVariant* parameter, gpointer handler);
  static gboolean key_press_cb(GtkWidget* window, GdkEventKey* event, gpointer self);
  static void shell_shows_menubar_cb(GtkSettings* settings, GParamSpec* spec, gpointer button);

  GtkApplication* app_;
  Handlers handlers_;
  bool updatesEnabled_;
  GMenu* menubar_ = nullptr;
  struct Key {
    guint keyval;
    GdkModifierType mods;
  };
  std::vector<Key> pageFirstKeys_;
  std::list<GtkWindow*> windows_;  // weak pointers: stable addresses
};

}  // namespace qv::gtk
