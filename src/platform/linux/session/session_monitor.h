#pragma once

#include <gio/gio.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/session_events.h"
#include "window/main_window_controller.h"

namespace qv::glib {

// The session's locks and sleeps as the desktop reports them, handed to
// SessionEvents, and the page and the sleep inhibitor it acts on:
// - the screen savers' ActiveChanged on the session bus (GNOME Shell's
//   org.gnome.ScreenSaver, KDE's org.freedesktop.ScreenSaver on both of its
//   paths);
// - the login manager on the system bus: Lock and Unlock of the program's
//   own session (GetSessionByPID, else GetSession of XDG_SESSION_ID or
//   "auto"), PrepareForSleep, and the "delay" sleep inhibitor, a descriptor
//   that is held open.
// Every call is asynchronous; a missing bus or service leaves that part
// silent, and each call's failure is logged once.
class SessionMonitor : public SessionHost {
 public:
  // `heard` runs for each event before the page is told (the clipboard's
  // secret leaves at a lock and before sleep).
  SessionMonitor(MainWindowController& window, Clock& clock, std::function<void(SessionEvent)> heard = {});
  ~SessionMonitor() override;
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;

  void tellPage(SessionEvent event, std::function<void()> answered) override;
  void holdSleep(bool hold) override;

 private:
  // The connection g_bus_get() answered; none when it failed (logged) or
  // was cancelled.
  static GDBusConnection* busOf(GAsyncResult* result, gpointer self, const char* call);
  static void session_bus_cb(GObject* source, GAsyncResult* result, gpointer self);
  static void system_bus_cb(GObject* source, GAsyncResult* result, gpointer self);
  static void session_path_cb(GObject* source, GAsyncResult* result, gpointer self);
  static void inhibit_cb(GObject* source, GAsyncResult* result, gpointer self);
  static void signal_cb(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* signal, GVariant* parameters,
                        gpointer self);

  void askSessionPath(bool byPid);
  void watchSession(const gchar* path);
  void inhibit();
  // Logs a call's first failure: a debug record where the service or bus
  // is missing or the failure is `expected`, else a warning.
  void failed(const std::string& call, const GError* error, bool expected);
  void subscribe(GDBusConnection* bus, const gchar* sender, const gchar* iface, const gchar* signal,
                 const gchar* path);

  MainWindowController& window_;

  std::function<void(SessionEvent)> heard_;
  SessionEvents events_;
  GCancellable* cancel_ = g_cancellable_new();
  GDBusConnection* sessionBus_ = nullptr;
  GDBusConnection* systemBus_ = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  bool askedByPid_ = true;  // the question for the session's path on its way
  bool wantSleepHold_ = false;
  bool inhibiting_ = false;       // an Inhibit call is on its way
  int inhibitor_ = -1;            // the login manager's descriptor; closed, the sleep goes on
  std::set<std::string> logged_;  // the calls whose failure was logged
};

}  // namespace qv::glib
