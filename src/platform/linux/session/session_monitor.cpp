#include "platform/linux/session/session_monitor.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "util/log.h"
#include "util/translate.h"

namespace qv::glib {
namespace {

// Why the program delays the sleep, as the desktop shows it (systemd-inhibit
// --list, a desktop's log-out and suspend dialogs).
constexpr const char* kSleepReason = N_("Lock the vault before sleep");
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kFreedesktopSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kGnomeSaver = "org.gnome.ScreenSaver";
constexpr int kCallTimeoutMs = 5000;

// The errors of a desktop without that service: nothing to report beyond a
// debug record.
bool isAbsent(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}
}  // namespace

SessionMonitor::SessionMonitor(MainWindowController& window, Clock& clock, std::function<void(SessionEvent)> heard)
    : window_(window), heard_(std::move(heard)), events_(*this, clock) {
  window_.setVaultPageListener([this](bool shown) { events_.pageShown(shown); });
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, session_bus_cb, this);
  // DBUS_SYSTEM_BUS_ADDRESS, when set, names the system bus.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancel_, system_bus_cb, this);
}

SessionMonitor::~SessionMonitor() {
  window_.setVaultPageListener(nullptr);
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  for (auto [bus, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
  if (inhibitor_ >= 0) close(inhibitor_);
  g_clear_object(&sessionBus_);
  g_clear_object(&systemBus_);
}

void SessionMonitor::tellPage(SessionEvent event, std::function<void()> answered) {
  logDebug("Session event", {{"EVENT", sessionEventName(event)}});
  if (heard_) heard_(event);
  window_.tellSession(sessionEventName(event), std::move(answered));
}

void SessionMonitor::subscribe(GDBusConnection* bus, const gchar* sender, const gchar* iface,
                               const gchar* signal, const gchar* path) {
  // From the service's owner only: another program cannot lock or unlock.
  guint id = g_dbus_connection_signal_subscribe(bus, sender, iface, signal, path, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, this, nullptr);
  subscriptions_.emplace_back(bus, id);
}

GDBusConnection* SessionMonitor::busOf(GAsyncResult* result, gpointer data, const char* call) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus) return bus;
  // Cancelled: the monitor is gone, and `data` with it.
  if (!cancelled(error)) static_cast<SessionMonitor*>(data)->failed(call, error, true);
  g_error_free(error);
  return nullptr;
}

void SessionMonitor::session_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = busOf(result, data, "g_bus_get(session)");
  if (!bus) return;
  auto* self = static_cast<SessionMonitor*>(data);
  self->sessionBus_ = bus;
  // KDE sends on /ScreenSaver and /org/freedesktop/ScreenSaver: any path.
  self->subscribe(bus, kFreedesktopSaver, kFreedesktopSaver, "ActiveChanged", nullptr);
  self->subscribe(bus, kGnomeSaver, kGnomeSaver, "ActiveChanged", "/org/gnome/ScreenSaver");
}

void SessionMonitor::system_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = busOf(result, data, "g_bus_get(system)");
  if (!bus) return;
  auto* self = static_cast<SessionMonitor*>(data);
  self->systemBus_ = bus;
  self->subscribe(bus, kLogin, kManager, "PrepareForSleep", kLoginPath);
  self->askSessionPath(true);
  if (self->wantSleepHold_) self->inhibit();
}

void SessionMonitor::askSessionPath(bool byPid) {
  askedByPid_ = byPid;
  GVariant* args;
  const char* method;
  if (byPid) {
    method = "GetSessionByPID";
    args = g_variant_new("(u)", static_cast<guint32>(getpid()));
  } else {
    // A program started by the user's service manager (a desktop's launcher)
    // is in no session of its own; "auto" is the user's display session.
    const char* id = g_getenv("XDG_SESSION_ID");
    method = "GetSession";
    args = g_variant_new("(s)", id && *id ? id : "auto");
  }
  g_dbus_connection_call(systemBus_, kLogin, kLoginPath, kManager, method, args,
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_,
                         session_path_cb, this);
}

void SessionMonitor::session_path_cb(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    if (!cancelled(error)) {
      auto* self = static_cast<SessionMonitor*>(data);
      bool byPid = self->askedByPid_;
      // A program that the user's service manager started (a desktop's
      // launcher) is in no session: the question by name follows. A user
      // without any session (a remote shell) has no lock to follow.
      self->failed(byPid ? "GetSessionByPID" : "GetSession", error, true);
      if (byPid) self->askSessionPath(false);
    }
    g_error_free(error);
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  static_cast<SessionMonitor*>(data)->watchSession(path);
  g_variant_unref(reply);
}

void SessionMonitor::watchSession(const gchar* path) {
  subscribe(systemBus_, kLogin, kSession, "Lock", path);
  subscribe(systemBus_, kLogin, kSession, "Unlock", path);
}

void SessionMonitor::signal_cb(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                               const gchar* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<SessionMonitor*>(data);
  if (g_str_equal(iface, kSession)) {
    self->events_.screenLocked(g_str_equal(signal, "Lock"));
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;  // not the signal we know
  gboolean value = FALSE;
  g_variant_get(parameters, "(b)", &value);
  if (g_str_equal(iface, kManager)) {
    self->events_.preparingForSleep(value);
  } else {
    self->events_.screenLocked(value);
  }
}

void SessionMonitor::holdSleep(bool hold) {
  wantSleepHold_ = hold;
  if (!hold) {
    if (inhibitor_ >= 0) close(inhibitor_);
    inhibitor_ = -1;
    return;
  }
  if (systemBus_) inhibit();
}

void SessionMonitor::inhibit() {
  if (inhibitor_ >= 0 || inhibiting_) return;  // held, or on its way
  inhibiting_ = true;
  g_dbus_connection_call_with_unix_fd_list(
      systemBus_, kLogin, kLoginPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "sleep", "Quorvel", tr(kSleepReason), "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, cancel_, inhibit_cb,
      this);
}

void SessionMonitor::inhibit_cb(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  if (!reply) {
    if (!cancelled(error)) {
      auto* self = static_cast<SessionMonitor*>(data);
      self->inhibiting_ = false;
      self->failed("Inhibit", error, false);
    }
    g_error_free(error);
    return;
  }
  auto* self = static_cast<SessionMonitor*>(data);
  self->inhibiting_ = false;
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
    fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate: the list closes its own
  }
  g_clear_object(&fds);
  if (fd < 0) {
    self->failed("Inhibit", nullptr, false);
    return;
  }
  if (!self->wantSleepHold_) {
    close(fd);  // let go of while the call was on its way
    return;
  }
  self->inhibitor_ = fd;
}

void SessionMonitor::failed(const std::string& call, const GError* error, bool expected) {
  if (!logged_.insert(call).second) return;
  LogFields fields{{"CALL", call},
                   {"ERROR", error ? error->message : "no descriptor in the reply"}};
  if (expected || (error && isAbsent(error))) {
    logDebug("A session service is missing or refused a call", fields);
  } else {
    logWarning("A session service failed", fields);
  }
}

}  // namespace qv::glib
