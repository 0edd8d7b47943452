// The tray's indicator module (libquorvel-tray.so): the program's only use of
// libayatana-appindicator, loaded when the tray is built.

#include "platform/linux/dock/indicator_module.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include "util/build_id.h"

namespace {

// Without a StatusNotifier host the indicator falls back to a GtkStatusIcon,
// which lives in an X11 tray only: under Wayland it draws nothing and its
// first icon update fails GTK's checks (it asks a widget that does not exist
// for its scale). The application shows its own stand-ins there instead.
void keepFallbackToX11() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) return;
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  g_type_class_unref(klass);
}

GObject* create(const char* id, const char* iconPath, const char* title, GtkMenu* menu) {
  keepFallbackToX11();
  // The icon is given as a file path, which the indicator accepts in place of a theme name.
  // libayatana-appindicator 0.5.94 (Debian 13) marks app_indicator_new
  // deprecated and names no replacement. Only this call is exempt from
  // -Werror, and only until the tray's own StatusNotifierItem replaces the
  // library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  AppIndicator* indicator = app_indicator_new(id, iconPath, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
#pragma GCC diagnostic pop
  app_indicator_set_title(indicator, title);
  app_indicator_set_menu(indicator, menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return G_OBJECT(indicator);
}

void setIcon(GObject* indicator, const char* path, const char* description) {
  app_indicator_set_icon_full(APP_INDICATOR(indicator), path, description);
}

void setLabel(GObject* indicator, const char* label, const char* guide) {
  app_indicator_set_label(APP_INDICATOR(indicator), label, guide);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const qv::gtk::IndicatorModuleApi* quorvel_indicator_module() {
  static const qv::gtk::IndicatorModuleApi api{qv::buildId(), create, setIcon, setLabel};
  return &api;
}
