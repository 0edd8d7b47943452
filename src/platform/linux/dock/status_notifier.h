#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dock/tray_menu.h"

namespace qv::glib {

// What the tray item is made with.
struct StatusNotifierSetup {
  GApplication* app = nullptr;  // the menu's entries run its actions; its bus is the item's
  std::string id;               // the application id
  std::string title;
  std::string icon;            // a file, or a name of the icon theme
  std::uint32_t windowId = 0;  // the main window's X11 id; 0 where there is none
  bool rightToLeft = false;    // the menu's text direction, as the program's own
  // The host is about to show the menu: the program may read again what
  // its entries show (the menu then comes through setMenu, before the
  // host's answer).
  std::function<void()> menuOpens;
};

// The StatusNotifier item with its menu (StatusNotifierItem), as the tray
// module makes it. Main loop only.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  virtual void setMenu(std::vector<TrayItem> items) = 0;
  virtual void setIcon(const std::string& icon) = 0;
  // The label next to the icon, and the longest text it will hold (panels
  // reserve its width); empty texts remove it.
  virtual void setLabel(const std::string& label, const std::string& guide) = 0;
};

}  // namespace qv::glib
