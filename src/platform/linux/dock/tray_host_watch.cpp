/*
 * Follows the watcher's name on the session bus and turns what it learns into one yes or no. An
 * owner appearing leads to ask(), which subscribes to its signals and requests the host property;
 * the reply, a signal or the owner's loss ends in set(). The connection, subscription and pending
 * call belong to one owner at a time, and forget() drops all three before the next.
 */
#include "platform/linux/dock/tray_host_watch.h"

namespace qv::glib {
namespace {
constexpr const char* kPath = "/StatusNotifierWatcher";
}  // namespace

TrayHostWatch::TrayHostWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                            appeared_cb, vanished_cb, this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
  // Cleared first, so nothing is reported during teardown. The call that forget() cancels still
  // completes later, and property_cb then returns without touching this object.
  changed_ = nullptr;
  forget();
  if (watch_) g_bus_unwatch_name(watch_);
}

void TrayHostWatch::appeared_cb(GDBusConnection* bus, const gchar*, const gchar* owner,
                                gpointer data) {
  static_cast<TrayHostWatch*>(data)->ask(bus, owner);
}

// GIO also calls this when the name has no owner at the start, which gives the first answer on a
// desktop without a watcher.
void TrayHostWatch::vanished_cb(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayHostWatch*>(data);
  self->forget();
  self->set(false);
}

void TrayHostWatch::ask(GDBusConnection* bus, const gchar* owner) {
  // Both may belong to what forget() lets go.
  auto* held = G_DBUS_CONNECTION(g_object_ref(bus));
  gchar* name = g_strdup(owner);
  forget();
  bus_ = held;
  owner = name;
  // Signals from this owner only: another program cannot claim a host.
  subscription_ =
      g_dbus_connection_signal_subscribe(held, owner, kWatcher, nullptr, kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, this, nullptr);
  pending_ = g_cancellable_new();
  // Sent after subscribing, so a host that registers in between is not missed. No reply within
  // 5000 ms counts as no host.
  g_dbus_connection_call(held, owner, kPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, pending_, property_cb,
                         this);
  g_free(name);
}

void TrayHostWatch::forget() {
  if (pending_) {
    g_cancellable_cancel(pending_);
    g_clear_object(&pending_);
  }
  // Needs `bus_`, so it comes before the connection is released. The fields end up zero or null,
  // which makes a repeated call harmless.
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  subscription_ = 0;
  g_clear_object(&bus_);
}

void TrayHostWatch::signal_cb(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar* signal, GVariant*, gpointer data) {
  auto* self = static_cast<TrayHostWatch*>(data);
  if (g_str_equal(signal, "StatusNotifierHostRegistered")) {
    self->set(true);
  } else if (g_str_equal(signal, "StatusNotifierHostUnregistered")) {
    // Another host may remain: the watcher knows.
    self->ask(self->bus_, sender);
  }
}

void TrayHostWatch::property_cb(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // Cancelled: the watch is gone or asks again; `data` may be gone too.
    if (cancelled) return;
    // A watcher that does not answer shows nothing.
    auto* self = static_cast<TrayHostWatch*>(data);
    g_clear_object(&self->pending_);
    self->set(false);
    return;
  }
  auto* self = static_cast<TrayHostWatch*>(data);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The type is checked first because g_variant_get_boolean accepts only a boolean; any other
  // value counts as no host.
  bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  g_clear_object(&self->pending_);
  self->set(registered);
}

void TrayHostWatch::set(bool present) {
  // `present_` starts false, so a first set(false) passes only because `answered_` is still false;
  // a second one stops here. Both fields are stored before the callback, which may read them.
  if (present == present_ && answered_) return;
  answered_ = true;
  present_ = present;
  if (changed_) changed_(present);
}

}  // namespace qv::glib
