/*
 * Switches the update command on or off, and does nothing if the action is absent or not simple.
 */
#include "platform/linux/app/update_actions.h"

namespace qv::gtk {

void enableUpdateActions(GActionMap* actions, bool updatesEnabled) {
  GAction* check = g_action_map_lookup_action(actions, "check-for-updates-menu");
  if (check && G_IS_SIMPLE_ACTION(check)) g_simple_action_set_enabled(G_SIMPLE_ACTION(check), updatesEnabled);
}

}  // namespace qv::gtk
