#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/dock/status_notifier.h"
#include "recording/recording_controls.h"

namespace qv::gtk {

// The tray menu and badge through a StatusNotifier item. Each entry runs an
// application action by name, so the same commands are reachable over
// D-Bus. The menu is plain data from the controls; the item tells the host
// of titles and states that changed in place, so an open menu does not
// flicker. The item comes from `makeItem`, the tray module's; where that
// makes none there is no tray item, as on a desktop without a tray.
class Tray {
 public:
  using MakeItem =
      std::function<std::unique_ptr<glib::StatusNotifier>(const glib::StatusNotifierSetup&)>;

  // `menuOpens` runs when a host is about to show the menu.
  Tray(GApplication* app, const std::string& iconPath, std::function<std::vector<TrayItem>()> items,
       const MakeItem& makeItem, std::function<void()> menuOpens = nullptr);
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
