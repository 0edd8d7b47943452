#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "util/notifier.h"

namespace qv::glib {

// Desktop notifications. Where the desktop's shell takes GApplication's own
// notifications (org.gtk.Notifications) and knows this application, which
// it learns from an installed desktop entry of the application's id (not the
// one a copy run from its folder writes for itself, which the shell may not
// have read yet), and in a sandbox (the portal), GLib sends them. Elsewhere this class speaks
// org.freedesktop.Notifications itself: GNOME Shell drops, unseen, the GLib
// notifications of an application id it has no desktop entry for (a copy
// run from its folder), and GLib's own client of that interface loses a
// withdrawal that comes before the server's answer to the notice, whose
// buttons then stay live. Here a withdrawal waits for that answer, and a
// button runs its action only while its notice is shown and not withdrawn.
//
// The notice's id is the kind of news (a newer one replaces the older one);
// its actions are application actions ("app." + name), with their targets.
class GlibNotifier : public Notifier {
 public:
  // `name` and `icon` (an icon name or a file) stand for the application in
  // org.freedesktop.Notifications. `useActivationToken` receives the token
  // that the notification server hands out with a click, just before the
  // click's action runs, so that a window the action brings up may come
  // forward.
  GlibNotifier(GApplication* app, std::string name, std::string icon,
               std::function<void(const std::string&)> useActivationToken);
  ~GlibNotifier() override;
  GlibNotifier(const GlibNotifier&) = delete;
  GlibNotifier& operator=(const GlibNotifier&) = delete;

  void notify(const Notice& notice) override;
  void withdraw(const std::string& id) override;

 private:
  // One kind of notice sent through org.freedesktop.Notifications.
  struct Sent {
    std::optional<Notice> wanted;  // none: withdrawn
    std::optional<Notice> shown;   // the last one sent, whose buttons the server shows
    std::uint32_t serverId = 0;    // the server's id of it; 0 before its answer
    bool inFlight = false;         // a Notify call waits for its answer
    bool changed = false;          // `wanted` changed while it waited
  };

  bool throughGApplication() const;
  void sendGApplication(const Notice& notice);
  void subscribe(GDBusConnection* bus);
  // Brings the server in line with what is wanted of a kind.
  void flush(const std::string& id);
  void answered(const std::string& id, GVariant* reply, const GError* error);
  void invoked(std::uint32_t serverId, const std::string& key);
  void closed(std::uint32_t serverId);
  Sent* byServerId(std::uint32_t serverId, std::string* id = nullptr);

  static void notify_cb(GObject* source, GAsyncResult* result, gpointer data);
  static void signal_cb(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* signal, GVariant* parameters, gpointer data);

  GApplication* app_;
  std::string name_;
  std::string icon_;
  std::function<void(const std::string&)> useActivationToken_;
  GDBusConnection* bus_ = nullptr;  // held while subscribed
  guint subscription_ = 0;
  GCancellable* cancellable_ = nullptr;
  std::map<std::string, Sent> sent_;
  // The kinds GApplication sent, so that their withdrawal goes the same way.
  std::set<std::string> throughGApplication_;
  // The token of the click that is on its way (ActivationToken comes just
  // before ActionInvoked).
  std::optional<std::pair<std::uint32_t, std::string>> token_;
};

}  // namespace qv::glib
