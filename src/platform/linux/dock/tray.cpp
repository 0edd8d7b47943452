#include "platform/linux/dock/tray.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

namespace qv::gtk {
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

}  // namespace

struct Tray::Entry {
  Tray* tray;
  GtkWidget* widget;
  std::string action;
};

Tray::Tray(GApplication* app, const std::string& iconPath,
           std::function<std::vector<TrayItem>()> items)
    : app_(app), items_(std::move(items)) {
  keepFallbackToX11();
  const char* id = g_application_get_application_id(app);
  // The icon is given as a file path, which the indicator accepts in place of a theme name.
  indicator_ = app_indicator_new(id ? id : "quorvel", iconPath.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Quorvel");
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  refresh();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  for (auto* entry : entries_) delete entry;
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (indicator_) g_object_unref(indicator_);
}

void Tray::activate_cb(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  if (entry->action.empty()) return;
  g_action_group_activate_action(G_ACTION_GROUP(entry->tray->app_), entry->action.c_str(), nullptr);
}

void Tray::refresh() {
  auto items = items_();
  if (items == shown_) return;
  bool sameShape = items.size() == shown_.size();
  for (std::size_t i = 0; sameShape && i < items.size(); ++i) {
    sameShape = items[i].separator == shown_[i].separator;
  }
  if (!sameShape) return rebuild(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].separator) continue;
    auto* entry = entries_[i];
    gtk_menu_item_set_label(GTK_MENU_ITEM(entry->widget), items[i].title.c_str());
    gtk_widget_set_sensitive(entry->widget, items[i].enabled && !items[i].action.empty());
    gtk_widget_set_tooltip_text(entry->widget,
                                items[i].tooltip.empty() ? nullptr : items[i].tooltip.c_str());
    entry->action = items[i].action;
  }
  shown_ = std::move(items);
}

void Tray::rebuild(const std::vector<TrayItem>& items) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* child = children; child; child = child->next)
    gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  for (auto* entry : entries_) delete entry;
  entries_.clear();
  for (const auto& item : items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.title.c_str());
    auto* entry = new Entry{this, widget, item.action};
    entries_.push_back(entry);
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled && !item.action.empty());
      if (!item.tooltip.empty()) gtk_widget_set_tooltip_text(widget, item.tooltip.c_str());
      g_signal_connect(widget, "activate", G_CALLBACK(activate_cb), entry);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    gtk_widget_show(widget);
  }
  shown_ = items;
}

void Tray::setIcon(const std::string& path) {
  app_indicator_set_icon_full(indicator_, path.c_str(), "Quorvel");
}

void Tray::setLabel(const std::optional<std::string>& label) {
  app_indicator_set_label(indicator_, label ? label->c_str() : "", label ? "\u25CF 00:00:00" : "");
}

}  // namespace qv::gtk
