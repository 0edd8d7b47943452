#include "platform/linux/glib/glib_notifier.h"

#include "util/log.h"

namespace qv::glib {

void GlibNotifier::notify(const Notice& notice) {
  // A notification needs the application registered on the session bus
  // under its id; without one (no bus, no valid id) there is nobody to send
  // it to.
  if (!g_application_get_is_registered(app_) || !g_application_get_application_id(app_)) {
    logDebug("Notification not sent: the application is not registered", {{"NOTICE", notice.id}});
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
