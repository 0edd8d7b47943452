#pragma once

#include <gio/gio.h>

#include "util/notifier.h"

namespace qv::glib {

// Desktop notifications through GApplication: GLib hands them to the
// notification portal, the shell's own service or
// org.freedesktop.Notifications, whichever the session offers. The notice's
// id is the GNotification's id, so a newer notice of a kind replaces the
// older one; its action is an application action ("app." + name).
class GlibNotifier : public Notifier {
 public:
  explicit GlibNotifier(GApplication* app) : app_(app) {}
  void notify(const Notice& notice) override;

 private:
  GApplication* app_;
};

}  // namespace qv::glib
