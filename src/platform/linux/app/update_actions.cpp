#include "platform/linux/app/update_actions.h"

namespace qv::gtk {
namespace {

gboolean run_job_cb(gpointer job) {
  (*static_cast<std::function<void()>*>(job))();
  return G_SOURCE_REMOVE;
}

void free_job_cb(gpointer job) { delete static_cast<std::function<void()>*>(job); }

}  // namespace

void enableUpdateActions(GActionMap* actions, bool updatesEnabled) {
  GAction* check = g_action_map_lookup_action(actions, "check-for-updates-menu");
  if (check && G_IS_SIMPLE_ACTION(check)) g_simple_action_set_enabled(G_SIMPLE_ACTION(check), updatesEnabled);
}

void postToMainLoop(std::function<void()> job) {
  // Idle sources of one priority are dispatched in the order they were
  // attached, which keeps the updater's reports in order. A job still queued
  // when the loop ends is freed without running.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job_cb, new std::function<void()>(std::move(job)),
                  free_job_cb);
}

}  // namespace qv::gtk
