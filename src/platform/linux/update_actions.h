#pragma once

#include <gio/gio.h>

#include <functional>

#include "app/app_delegate.h"

namespace qv::gtk {

// Adds the application's update command, "check-for-updates-menu", to the
// application's actions, where menus, the tray and D-Bus (org.gtk.Actions)
// reach it alike. It is disabled when updates are not configured.
void addUpdateActions(GActionMap* actions, AppDelegate& delegate, bool updatesEnabled);

// Queues a function on the default main loop from any thread; it never runs
// inside this call, and functions run in the order they were queued.
void postToMainLoop(std::function<void()> job);

}  // namespace qv::gtk
