#pragma once

#include <gio/gio.h>

namespace qv::gtk {

// The update command, "check-for-updates-menu", can be activated only when
// updates are configured: from the menus, the tray and D-Bus alike.
void enableUpdateActions(GActionMap* actions, bool updatesEnabled);

}  // namespace qv::gtk
