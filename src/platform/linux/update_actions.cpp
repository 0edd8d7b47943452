#include "platform/linux/update_actions.h"

namespace qv::gtk {
namespace {

void check_for_updates_cb(GSimpleAction*, GVariant*, gpointer delegate) {
  static_cast<AppDelegate*>(delegate)->checkForUpdatesMenu();
}

gboolean run_job_cb(gpointer job) {
  (*static_cast<std::function<void()>*>(job))();
  return G_SOURCE_REMOVE;
}

void free_job_cb(gpointer job) { delete static_cast<std::function<void()>*>(job); }

}  // namespace

void addUpdateActions(GActionMap* actions, AppDelegate& delegate, bool updatesEnabled) {
  GSimpleAction* check = g_simple_action_new("check-for-updates-menu", nullptr);
  g_simple_action_set_enabled(check, updatesEnabled);
  g_signal_connect(check, "activate", G_CALLBACK(check_for_updates_cb), &delegate);
  g_action_map_add_action(actions, G_ACTION(check));
  g_object_unref(check);
}

void postToMainLoop(std::function<void()> job) {
  // Idle sources of one priority are dispatched in the order they were
  // attached, which keeps the updater's reports in order. A job still queued
  // when the loop ends is freed without running.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job_cb, new std::function<void()>(std::move(job)),
                  free_job_cb);
}

}  // namespace qv::gtk
