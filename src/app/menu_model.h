#pragma once

#include <string>
#include <vector>

namespace qv {

// One item of the main menu. A separator has neither title nor action.
struct MenuItem {
  std::string title;
  std::string action;               // application action, kebab case of the command
  std::vector<std::string> accels;  // GTK accelerator syntax; the first is the one shown
  // In the web view these keys go to the page first, as in a browser, and
  // the view runs its own editing command when the page leaves them.
  bool pageFirst = false;

  bool separator() const { return title.empty(); }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The main menu bar, menus from left to right. Command becomes Control and
// Option becomes Alt; "Check for Updates…" is there only when updates are
// configured.
std::vector<Menu> mainMenu(bool updatesEnabled);

// Every application action that the menus and the tray reach.
std::vector<std::string> commandActions();

}  // namespace qv
