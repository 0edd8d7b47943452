#pragma once

#include <gio/gio.h>

#include <functional>


namespace qv::gtk {

// The update command, "check-for-updates-menu", can be activated only when
// updates are configured: from the menus, the tray and D-Bus alike.
void enableUpdateActions(GActionMap* actions, bool updatesEnabled);

// Queues a function on the default main loop from any thread; it never runs
// inside this call, and functions run in the order they were queued.
void postToMainLoop(std::function<void()> job);

}  // namespace qv::gtk
