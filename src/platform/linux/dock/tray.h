#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording_controls.h"

namespace qv::glib {
class StatusNotifier;
}

namespace qv::gtk {

// The tray menu and badge through a StatusNotifier item. Each entry runs an
// application action by name, so the same commands are reachable over
// D-Bus. The menu is plain data from the controls; the item tells the host
// of titles and states that changed in place, so an open menu does not
// flicker. The item comes from the tray module at `modulePath`; a copy
// without it has no tray item, as a desktop without a tray.
class Tray {
 public:
  Tray(GApplication* app, const std::string& iconPath, std::function<std::vector<TrayItem>()> items,
       const std::string& modulePath);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether there is an item for a tray to show.
  bool live() const { return item_ != nullptr; }

  void refresh();
  void setIcon(const std::string& path);
  // The label next to the icon; none removes it.
  void setLabel(const std::optional<std::string>& label);

 private:
  std::function<std::vector<TrayItem>()> items_;
  std::unique_ptr<glib::StatusNotifier> item_;
};

}  // namespace qv::gtk
