#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording_controls.h"

namespace qv::gtk {

struct IndicatorModuleApi;

// The tray menu and badge through a StatusNotifier indicator. Each item runs
// an application action by name, so the same commands are reachable over
// D-Bus. The menu is plain data from the controls and is refreshed in place
// when only titles or states change, so an open menu does not flicker. The
// indicator comes from the tray module at `modulePath`; a copy without it
// has no tray item, as a desktop without a tray.
class Tray {
 public:
  Tray(GApplication* app, const std::string& iconPath, std::function<std::vector<TrayItem>()> items,
       const std::string& modulePath);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether there is an indicator for a tray to show.
  bool live() const { return indicator_ != nullptr; }

  void refresh();
  void setIcon(const std::string& path);
  // The label next to the icon; none removes it.
  void setLabel(const std::optional<std::string>& label);

 private:
  struct Entry;
  static void activate_cb(GtkMenuItem* item, gpointer entry);
  void rebuild(const std::vector<TrayItem>& items);

  GApplication* app_;
  const IndicatorModuleApi* module_ = nullptr;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<std::vector<TrayItem>()> items_;
  std::vector<TrayItem> shown_;
  std::vector<Entry*> entries_;
};

}  // namespace qv::gtk
