#pragma once

#include <gio/gio.h>

#include <functional>

namespace qv::glib {

// Whether the desktop shows StatusNotifier items: the watcher has an owner on
// the session bus and reports a host registered with it. Asked again when
// the watcher's owner changes and when it announces a host coming or going.
// Stock desktops without a tray have no watcher, or one without a host.
class TrayHostWatch {
 public:
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

  // `changed` runs on the main loop with the first answer (also "no tray",
  // which present() already said) and then only when the answer changes.
  explicit TrayHostWatch(std::function<void(bool)> changed);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // False until the watcher has answered.
  bool present() const { return present_; }
  // Whether the desktop has answered: the watcher's answer, or no watcher.
  bool answered() const { return answered_; }

 private:
  static void appeared_cb(GDBusConnection* bus, const gchar* name, const gchar* owner,
                          gpointer self);
  static void vanished_cb(GDBusConnection* bus, const gchar* name, gpointer self);
  static void signal_cb(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* signal, GVariant* parameters,
                        gpointer self);
  static void property_cb(GObject* source, GAsyncResult* result, gpointer self);

  void ask(GDBusConnection* bus, const gchar* owner);
  void forget();
  void set(bool present);

  std::function<void(bool)> changed_;
  guint watch_ = 0;
  guint subscription_ = 0;
  GDBusConnection* bus_ = nullptr;
  GCancellable* pending_ = nullptr;
  bool present_ = false;
  bool answered_ = false;
};

}  // namespace qv::glib
