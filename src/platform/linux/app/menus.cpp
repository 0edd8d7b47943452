/*
 * Turns the toolkit-neutral menu model into GTK's menu bar, actions and keyboard shortcuts, and
 * supplies the handlers behind the standard commands. The constructor registers one action per
 * handler; menu items and accelerators then reach it by the name "app." plus the item's action.
 * install() builds the menu bar and must run before attach(), which does nothing without one.
 * attach() gives a window its menu button and a key handler that lets the web page see certain
 * shortcuts before GTK acts on them. The standard handlers look up their target window at the
 * moment they run, so they follow the focus.
 */
#include "platform/linux/app/menus.h"

#include <webkit2/webkit2.h>

#include "app/menu_model.h"
#include "platform/linux/window/web_view_settings.h"
#include "util/translate.h"

namespace qv::gtk {
namespace {

// The caller owns the returned menu. Appending a model makes the parent hold its own reference, so
// each local reference is dropped right after its append.
GMenu* buildMenubar(bool updatesEnabled) {
  GMenu* bar = g_menu_new();
  for (const auto& menu : mainMenu(updatesEnabled)) {
    // Separators become sections, the way GTK draws them.
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    // Captures `section` by reference, so it closes whichever section is current. An empty one is
    // discarded: a separator at either end of a menu, or two in a row, leaves no empty group.
    // After a call `section` is dangling until the loop assigns a new one.
    auto closeSection = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
    };
    for (const auto& item : menu.items) {
      if (item.separator()) {
        closeSection();
        section = g_menu_new();
        continue;
      }
      GMenuItem* entry = g_menu_item_new(item.title.c_str(), ("app." + item.action).c_str());
      // A menu entry can show one shortcut, so the first is taken; install() binds the whole list.
      if (!item.accels.empty())
        g_menu_item_set_attribute(entry, "accel", "s", item.accels.front().c_str());
      g_menu_append_item(section, entry);
      g_object_unref(entry);
    }
    // The last group has no separator after it and is closed here.
    closeSection();
    g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
  return bar;
}

// Falls back to the first window of the application's list when none is active; null when there
// are no windows.
GtkWindow* activeWindow(GtkApplication* app) {
  if (GtkWindow* window = gtk_application_get_active_window(app)) return window;
  GList* windows = gtk_application_get_windows(app);
  return windows ? GTK_WINDOW(windows->data) : nullptr;
}

// Guards the emissions below, since GLib logs a warning when asked to emit a signal that the
// widget's type lacks. The lookup includes signals inherited from parent types.
bool hasSignal(GtkWidget* widget, const char* name) {
  return g_signal_lookup(name, G_OBJECT_TYPE(widget)) != 0;
}

// Sends an editing command to the focused widget of the active window: the
// web view runs WebKit's own command; text fields get theirs.
void edit(GtkApplication* app, const char* webCommand, const char* widgetSignal) {
  GtkWindow* window = activeWindow(app);
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (!focus) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), webCommand);
    return;
  }
  if (!widgetSignal) return;  // undo and redo exist only in the web view
  // Editable widgets such as GtkEntry are handled through their interface; -1 stands for the end
  // of the text. Other widgets, such as a text view, get the signal further down, whose extra TRUE
  // means select rather than unselect.
  if (g_strcmp0(widgetSignal, "select-all") == 0 && GTK_IS_EDITABLE(focus)) {
    gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
  } else if (g_strcmp0(widgetSignal, "delete") == 0) {
    if (GTK_IS_EDITABLE(focus)) gtk_editable_delete_selection(GTK_EDITABLE(focus));
  } else if (g_strcmp0(widgetSignal, "select-all") == 0) {
    if (hasSignal(focus, "select-all")) g_signal_emit_by_name(focus, "select-all", TRUE);
  } else if (hasSignal(focus, widgetSignal)) {
    g_signal_emit_by_name(focus, widgetSignal);
  }
}

void toggleFullScreen(GtkWindow* window) {
  // A window that is not realized has no GdkWindow yet and counts as not full screen.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  if (full) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

}  // namespace

Menus::Menus(GtkApplication* app, Handlers handlers, bool updatesEnabled)
    : app_(app), handlers_(std::move(handlers)), updatesEnabled_(updatesEnabled) {
  for (auto& [name, handler] : handlers_) {
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    // The action keeps the address of the handler inside handlers_, not a copy. The entries must
    // therefore stay where they are for as long as the action is registered; the loop variable is
    // a reference for the same reason.
    g_signal_connect(action, "activate", G_CALLBACK(activate_cb), &handler);
    if (name == "check-for-updates-menu") g_simple_action_set_enabled(action, updatesEnabled);
    // The map takes its own reference, which lets the local one go.
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  }
}

Menus::~Menus() {
  for (GtkWindow*& window : windows_) {
    // Null marks a window that was destroyed earlier: its weak pointer cleared the slot.
    if (!window) continue;
    g_signal_handlers_disconnect_by_data(window, this);
    // Without this, a window that outlives this object would later write null into freed memory.
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  }
  // The actions point into handlers_, so they leave the application before that member is
  // destroyed.
  for (const auto& [name, handler] : handlers_) {
    g_action_map_remove_action(G_ACTION_MAP(app_), name.c_str());
  }
  if (menubar_) g_object_unref(menubar_);
}

void Menus::install() {
  menubar_ = buildMenubar(updatesEnabled_);
  gtk_application_set_menubar(app_, G_MENU_MODEL(menubar_));
  for (const auto& menu : mainMenu(updatesEnabled_)) {
    for (const auto& item : menu.items) {
      if (item.separator() || item.accels.empty()) continue;
      std::vector<const char*> accels;
      for (const auto& accel : item.accels) accels.push_back(accel.c_str());
      // GTK reads the array up to its null terminator.
      accels.push_back(nullptr);
      gtk_application_set_accels_for_action(app_, ("app." + item.action).c_str(), accels.data());
      if (!item.pageFirst) continue;
      for (const auto& accel : item.accels) {
        Key key{};
        gtk_accelerator_parse(accel.c_str(), &key.keyval, &key.mods);
        // A shortcut that does not parse yields key value 0 and is left out.
        if (key.keyval) pageFirstKeys_.push_back(key);
      }
    }
  }
}

void Menus::attach(GtkWindow* window) {
  if (!menubar_) return;
  windows_.push_back(window);
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&windows_.back()));
  // Before GTK's own handler, which gives accelerators the first go.
  g_signal_connect(window, "key-press-event", G_CALLBACK(key_press_cb), this);
  // The menu bar is offered to the desktop; inside the window it is a button.
  if (GTK_IS_APPLICATION_WINDOW(window)) {
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  }
  GtkWidget* bar = gtk_window_get_titlebar(window);
  // A window without a header bar gets the key handler but no button.
  if (!bar || !GTK_IS_HEADER_BAR(bar)) return;
  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), FALSE);
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menubar_));
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button, "Menu");
  // Typing goes to the page, never to the button.
  gtk_widget_set_can_focus(button, FALSE);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  GtkSettings* settings = gtk_widget_get_settings(button);
  // The settings object belongs to the screen and outlives the button; connecting through the
  // button drops the handler when the button goes.
  g_signal_connect_object(settings, "notify::gtk-shell-shows-menubar",
                          G_CALLBACK(shell_shows_menubar_cb), button,
                          static_cast<GConnectFlags>(0));
  // The signal reports changes alone, so the first state is applied by hand.
  shell_shows_menubar_cb(settings, nullptr, button);
}

void Menus::shell_shows_menubar_cb(GtkSettings* settings, GParamSpec*, gpointer button) {
  gboolean shown = FALSE;
  g_object_get(settings, "gtk-shell-shows-menubar", &shown, nullptr);
  gtk_widget_set_visible(GTK_WIDGET(button), !shown);
}

gboolean Menus::key_press_cb(GtkWidget* window, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<Menus*>(data);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
  // With Shift or Caps Lock the event carries "S" where the parsed accelerator holds "s"; lowering
  // makes them comparable. The mask then removes lock and mouse button bits, which would spoil the
  // exact comparison of modifiers.
  guint keyval = gdk_keyval_to_lower(event->keyval);
  guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  for (const auto& key : self->pageFirstKeys_) {
    if (key.keyval == keyval && key.mods == mods) {
      // TRUE means the page used the key, and GTK's accelerators never see it. On FALSE the event
      // goes on to GTK's own handler, where the shortcut can still fire.
      return gtk_window_propagate_key_event(GTK_WINDOW(window), event);
    }
  }
  return FALSE;
}

void Menus::activate_cb(GSimpleAction*, GVariant*, gpointer handler) {
  (*static_cast<std::function<void()>*>(handler))();
}

Menus::Handlers Menus::standardHandlers(GtkApplication* app, std::string version, bool packageManaged) {
  // Wraps a plain function so that it does nothing when there is no window. The application is
  // captured as a bare pointer and must outlive the handlers.
  auto onWindow = [app](void (*fn)(GtkWindow*)) {
    return [app, fn] {
      if (GtkWindow* window = activeWindow(app)) fn(window);
    };
  };
  // Both names are kept as pointers, which suits the string literals passed below. A null signal
  // name limits a command to the web view. Paste-and-match-style names the ordinary paste signal,
  // as a text field holds plain text anyway.
  auto editing = [app](const char* webCommand, const char* widgetSignal) {
    return [app, webCommand, widgetSignal] { edit(app, webCommand, widgetSignal); };
  };
  return {
      {"about",
       [app, version, packageManaged] {
         // TRANSLATORS: %s is the web engine and its version, e.g. "WebKitGTK 2.42.1".
         std::string comments = fillText(tr("Runs on %s."), {webEngineName()});
         if (packageManaged) comments += std::string("\n") + tr("Updates come from your package manager.");
         gtk_show_about_dialog(activeWindow(app), "program-name", "Quorvel", "title", tr("About Quorvel"), "version",
                               version.c_str(), "comments", comments.c_str(), nullptr);
       }},
      {"hide",
       [app] {
         for (GList* w = gtk_application_get_windows(app); w; w = w->next)
           gtk_window_iconify(GTK_WINDOW(w->data));
       }},
      {"minimize", onWindow(gtk_window_iconify)},
      {"zoom", onWindow([](GtkWindow* w) {
         if (gtk_window_is_maximized(w)) {
           gtk_window_unmaximize(w);
         } else {
           gtk_window_maximize(w);
         }
       })},
      {"toggle-full-screen", onWindow(toggleFullScreen)},
      // Closing the main window hides it; the application keeps running.
      {"close-window", onWindow(gtk_window_close)},
      {"undo", editing(WEBKIT_EDITING_COMMAND_UNDO, nullptr)},
      {"redo", editing(WEBKIT_EDITING_COMMAND_REDO, nullptr)},
      {"cut", editing(WEBKIT_EDITING_COMMAND_CUT, "cut-clipboard")},
      {"copy", editing(WEBKIT_EDITING_COMMAND_COPY, "copy-clipboard")},
      {"paste", editing(WEBKIT_EDITING_COMMAND_PASTE, "paste-clipboard")},
      {"paste-and-match-style",
       editing(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT, "paste-clipboard")},
      {"delete", editing("Delete", "delete")},
      {"select-all", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL, "select-all")},
  };
}

}  // namespace qv::gtk
