#include "platform/linux/glib/glib_notifier.h"

#include "util/log.h"

namespace qv::glib {

void GlibNotifier::notify(const Notice& notice) {
  // The desktop matches a notification to the application by its id, and
  // activating it reaches the application over the session bus: without an
  // id or a registration there is nothing to send it for.
  if (!g_application_get_is_registered(app_) || !g_application_get_application_id(app_)) {
    logDebug("Notification not sent: the application has no id on the session bus",
             {{"NOTICE", notice.id}});
    return;
  }
  GNotification* note = g_notification_new(notice.title.c_str());
  if (!notice.body.empty()) g_notification_set_body(note, notice.body.c_str());
  if (!notice.action.empty()) {
    g_notification_set_default_action(note, ("app." + notice.action).c_str());
  }
  g_application_send_notification(app_, notice.id.c_str(), note);
  g_object_unref(note);
  logDebug("Notification sent", {{"NOTICE", notice.id}});
}

}  // namespace qv::glib
