#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dock/tray_menu.h"
#include "platform/linux/dock/tray_host_watch.h"
#include "platform/linux/dock/status_notifier.h"

namespace qv::glib {

// The tray item over GDBus, as a desktop's tray (a StatusNotifier host)
// reads it: org.kde.StatusNotifierItem at kItemPath on a bus name of its own,
// registered with org.kde.StatusNotifierWatcher whenever the watcher has an
// owner (again for each new one), and its menu, com.canonical.dbusmenu at
// kMenuPath, whose clicks run the application's actions by name. Every call
// is asynchronous; a failed one is logged once with its call and error.
// Destroying the item unexports both objects and releases its name.
class StatusNotifierItem final : public StatusNotifier {
 public:
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";
  static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
  static constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
  // The sizes the icon's pixmaps are given in: panels pick the nearest.
  static constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64};

  explicit StatusNotifierItem(const StatusNotifierSetup& setup);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void setMenu(std::vector<TrayItem> items) override;
  void setIcon(const std::string& icon) override;
  void setLabel(const std::string& label, const std::string& guide) override;

 private:
  static void itemCall_cb(GDBusConnection* bus, const gchar* sender, const gchar* path,
                          const gchar* iface, const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* itemProperty_cb(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                   const gchar* iface, const gchar* property, GError** error,
                                   gpointer self);
  static void menuCall_cb(GDBusConnection* bus, const gchar* sender, const gchar* path,
                          const gchar* iface, const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* menuProperty_cb(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                   const gchar* iface, const gchar* property, GError** error,
                                   gpointer self);
  static void nameRequested_cb(GObject* source, GAsyncResult* result, gpointer self);
  static void registered_cb(GObject* source, GAsyncResult* result, gpointer self);
  static void watcherAppeared_cb(GDBusConnection* bus, const gchar* name, const gchar* owner,
                                 gpointer self);
  static void watcherVanished_cb(GDBusConnection* bus, const gchar* name, gpointer self);

  void registerItem();
  void menuCall(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* node(int id, int depth, const std::set<std::string>& names) const;
  GVariant* properties(int id, const std::set<std::string>& names) const;
  void activate(const std::string& action);
  void emit(const char* path, const char* iface, const char* signal, GVariant* parameters);
  void failed(const std::string& call, const GError* error);

  GApplication* app_;
  std::string id_;
  std::string title_;
  std::string textDirection_;
  std::int32_t windowId_;
  std::string iconName_;
  GVariant* pixmaps_ = nullptr;  // a(iiay), empty where the icon is a theme name
  std::string label_;
  std::string guide_;
  TrayMenu menu_;
  std::function<void()> menuOpens_;

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::string busName_;
  bool nameOwned_ = false;
  std::string watcher_;  // the watcher's owner while it has one
  guint itemObject_ = 0;
  guint menuObject_ = 0;
  guint watch_ = 0;
  std::set<std::string> failedCalls_;
};

}  // namespace qv::glib
