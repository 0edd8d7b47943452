#include "app/menu_model.h"

#include "app/open_at_login.h"

namespace qv {
namespace {

const MenuItem kSeparator{};

}  // namespace

std::vector<Menu> mainMenu(bool updatesEnabled) {
  std::vector<MenuItem> app{{"About Quorvel", "about", {}}};
  if (updatesEnabled) app.push_back({"Check for Updates\u2026", "check-for-updates-menu", {}});
  app.insert(app.end(), {
                            kSeparator,
                            {"Settings\u2026", "open-settings", {"<Control>comma"}},
                            // A check: its action has a boolean state.
                            {OpenAtLogin::kTitle, OpenAtLogin::kAction, {}},
                            kSeparator,
                            // Hiding one application and showing all others have
                            // no meaning on these desktops; hiding iconifies.
                            {"Hide Quorvel", "hide", {"<Control>h"}},
                            kSeparator,
                            {"Quit Quorvel", "quit", {"<Control>q"}},
                        });
  return {
      {"Quorvel", app},
      {"File",
       {
           {"New Login", "new-login", {}},
           {"Open in Browser", "open-in-browser", {}},
           kSeparator,
           {"Close Window", "close-window", {"<Control>w"}},
       }},
      {"Edit",
       {
           {"Undo", "undo", {"<Control>z"}, true},
           {"Redo", "redo", {"<Control><Shift>z"}, true},
           kSeparator,
           {"Cut", "cut", {"<Control>x"}, true},
           {"Copy", "copy", {"<Control>c"}, true},
           {"Paste", "paste", {"<Control>v"}, true},
           {"Paste and Match Style", "paste-and-match-style", {"<Control><Alt><Shift>v"}},
           {"Delete", "delete", {}},
           {"Select All", "select-all", {"<Control>a"}, true},
       }},
      {"View",
       {
           {"Reload", "reload-page", {"<Control>r"}},
           {"Show/Hide Menu", "toggle-sidebar", {"<Control>backslash"}},
           {"Back", "go-back", {"<Control>bracketleft"}},
           {"Forward", "go-forward", {"<Control>bracketright"}},
           kSeparator,
           {"Actual Size", "zoom-reset", {"<Control>0"}},
           // "+" is Shift+= on most layouts: the unshifted key zooms in too.
           {"Zoom In", "zoom-in", {"<Control>plus", "<Control>equal", "<Control>KP_Add"}},
           {"Zoom Out", "zoom-out", {"<Control>minus", "<Control>KP_Subtract"}},
           kSeparator,
           {"Restart Server", "restart-server", {"<Control><Shift>r"}},
           {"Stop Server", "stop-server", {}},
           kSeparator,
           {"Enter Full Screen", "toggle-full-screen", {"F11"}},
       }},
      {"Window",
       {
           {"Minimize", "minimize", {"<Control>m"}},
           {"Zoom", "zoom", {}},
           kSeparator,
           {"Quorvel", "open-vault", {}},
       }},
  };
}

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
