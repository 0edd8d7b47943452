/*
 * Builds the menu bar as plain data, titles translated at each call, and derives the list of
 * action names from that same data. An item added to a menu thus reaches commandActions() without
 * a second edit. Items link to their behaviour only by the action string, so renaming one here
 * means renaming the action it stands for.
 */
#include "app/menu_model.h"

#include "app/open_at_login.h"
#include "util/translate.h"

namespace qv {
namespace {

// The empty title is what marks a separator, so a real item must have one or commandActions()
// would skip it.
const MenuItem kSeparator{};

}  // namespace

// The first menu is put together beforehand because one of its items is conditional; the others
// are fixed. A `true` after the accelerators is pageFirst, set for undo, redo, cut, copy, paste
// and select all. Paste and Match Style has keys but leaves it false, so those are not offered to
// the page first.
std::vector<Menu> mainMenu(bool updatesEnabled) {
  std::vector<MenuItem> app{{tr("About Quorvel"), "about", {}}};
  if (updatesEnabled) app.push_back({tr("Check for Updates\u2026"), "check-for-updates-menu", {}});
  app.insert(app.end(), {
                            kSeparator,
                            {tr("Settings\u2026"), "open-settings", {"<Control>comma"}},
                            // A check: its action has a boolean state.
                            {tr(OpenAtLogin::kTitle), OpenAtLogin::kAction, {}},
                            kSeparator,
                            // Hiding one application and showing all others have
                            // no meaning on these desktops; hiding iconifies.
                            {tr("Hide Quorvel"), "hide", {"<Control>h"}},
                            kSeparator,
                            {tr("Quit Quorvel"), "quit", {"<Control>q"}},
                        });
  return {
      {"Quorvel", app},
      {tr("File"),
       {
           {tr("New Login"), "new-login", {}},
           {tr("Open in Browser"), "open-in-browser", {}},
           kSeparator,
           {tr("Close Window"), "close-window", {"<Control>w"}},
       }},
      {tr("Edit"),
       {
           {tr("Undo"), "undo", {"<Control>z"}, true},
           {tr("Redo"), "redo", {"<Control><Shift>z"}, true},
           kSeparator,
           {tr("Cut"), "cut", {"<Control>x"}, true},
           {tr("Copy"), "copy", {"<Control>c"}, true},
           {tr("Paste"), "paste", {"<Control>v"}, true},
           {tr("Paste and Match Style"), "paste-and-match-style", {"<Control><Alt><Shift>v"}},
           {tr("Delete"), "delete", {}},
           {tr("Select All"), "select-all", {"<Control>a"}, true},
       }},
      {tr("View"),
       {
           {tr("Reload"), "reload-page", {"<Control>r"}},
           {tr("Show/Hide Menu"), "toggle-sidebar", {"<Control>backslash"}},
           {tr("Back"), "go-back", {"<Control>bracketleft"}},
           {tr("Forward"), "go-forward", {"<Control>bracketright"}},
           kSeparator,
           {tr("Actual Size"), "zoom-reset", {"<Control>0"}},
           // "+" is Shift+= on most layouts: the unshifted key zooms in too.
           {tr("Zoom In"), "zoom-in", {"<Control>plus", "<Control>equal", "<Control>KP_Add"}},
           {tr("Zoom Out"), "zoom-out", {"<Control>minus", "<Control>KP_Subtract"}},
           kSeparator,
           {tr("Restart Server"), "restart-server", {"<Control><Shift>r"}},
           {tr("Stop Server"), "stop-server", {}},
           kSeparator,
           {tr("Enter Full Screen"), "toggle-full-screen", {"F11"}},
       }},
      {tr("Window"),
       {
           {tr("Minimize"), "minimize", {"<Control>m"}},
           {tr("Zoom"), "zoom", {}},
           kSeparator,
           {"Quorvel", "open-vault", {}},
       }},
  };
}

// Asks for the menu with updates on, so "check-for-updates-menu" is listed even where the shown
// menu lacks it. Names come in menu order with the tray's own one last: 30 from the menus and one
// more make 31.
std::vector<std::string> commandActions() {
  std::vector<std::string> names;
  for (const auto& menu : mainMenu(true)) {
    for (const auto& item : menu.items) {
      if (!item.separator()) names.push_back(item.action);
    }
  }
  names.push_back("toggle-recording");  // the tray's recording item
  return names;
}

}  // namespace qv
