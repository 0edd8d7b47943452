#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>

#include "window/title_tint.h"

namespace qv::gtk {

// The desktop's light or dark preference: the desktop portal's Settings
// (org.freedesktop.appearance color-scheme), followed through its
// SettingChanged signal; where the portal has none, GNOME's
// org.gnome.desktop.interface color-scheme where its schema is installed,
// else GTK's own settings as the user left them. Every call is asynchronous;
// until an answer comes the preference is "none". The portal refuses the
// read to this program run by an ordinary user, as it is not dumpable (the
// portal opens its caller's /proc/PID/root): its SettingChanged, a signal
// to every client, still comes.
class DesktopColorScheme {
 public:
  static constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kSettings = "org.freedesktop.portal.Settings";
  static constexpr const char* kNamespace = "org.freedesktop.appearance";
  static constexpr const char* kKey = "color-scheme";

  // `changed` runs on the main loop with each new preference.
  explicit DesktopColorScheme(std::function<void(ColorScheme)> changed);
  ~DesktopColorScheme();
  DesktopColorScheme(const DesktopColorScheme&) = delete;
  DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;

  // Asks the portal on `bus` and watches it. Called as early as the bus is
  // there: the answer then usually comes before the window's first frame.
  void start(GDBusConnection* bus);
  // GTK has started: its settings are read now, before the window sets the
  // dark preference of its own.
  void gtkStarted();

  ColorScheme current() const { return current_; }

 private:
  static void read_cb(GObject* source, GAsyncResult* result, gpointer self);
  static void signal_cb(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* signal, GVariant* parameters,
                        gpointer self);
  // GNOME's key or GTK's theme changed (both signals' handlers take three
  // pointers).
  static void settings_changed_cb(gpointer settings, gpointer detail, gpointer self);

  void read(const char* method);
  void answered(GVariant* reply, GError* error);
  void useGtkSettings();
  ColorScheme fallbackScheme() const;
  void set(ColorScheme scheme);

  std::function<void(ColorScheme)> changed_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* pending_ = nullptr;
  guint subscription_ = 0;
  // Which method the pending read is: ReadOne, or Read on portals before
  // version 2 of Settings.
  const char* method_ = nullptr;
  GSettings* gnome_ = nullptr;
  GtkSettings* gtk_ = nullptr;
  // The user's gtk-application-prefer-dark-theme before the window set it.
  bool gtkPrefersDark_ = false;
  // The portal answered: GTK's settings no longer decide.
  bool portalAnswered_ = false;
  // The portal has no answer: GNOME's and GTK's settings decide.
  bool fallback_ = false;
  ColorScheme current_ = ColorScheme::noPreference;
};

}  // namespace qv::gtk
