/*
 * Keeps a GTK menu in step with a list of items from a callback and hands it to an indicator made
 * by a loaded module. The menu is filled before the indicator is created; without a module it
 * still exists, but icon and label calls do nothing. A refresh compares the new list with the last
 * one shown, then edits the widgets or rebuilds them, and a click activates the action named in
 * its widget's entry.
 */
#include "platform/linux/dock/tray.h"

#include "platform/linux/dock/indicator_module.h"
#include "platform/linux/glib/program_module.h"

namespace qv::gtk {

// Allocated singly, so the address held by the signal handler survives growth of the vector.
struct Tray::Entry {
  Tray* tray;
  GtkWidget* widget;
  std::string action;
};

Tray::Tray(GApplication* app, const std::string& iconPath, std::function<std::vector<TrayItem>()> items,
           const std::string& modulePath)
    : app_(app),
      module_(posix::programModuleApi<IndicatorModuleApi>(modulePath, "quorvel_indicator_module", "Tray module")),
      items_(std::move(items)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  refresh();
  if (!module_) return;
  const char* id = g_application_get_application_id(app);
  indicator_ = module_->create(id ? id : "quorvel", iconPath.c_str(), "Quorvel", GTK_MENU(menu_));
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
  // Only a change in count or in separator positions forces a rebuild; a new title or action does
  // not.
  for (std::size_t i = 0; sameShape && i < items.size(); ++i) {
    sameShape = items[i].separator == shown_[i].separator;
  }
  if (!sameShape) return rebuild(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].separator) continue;
    auto* entry = entries_[i];
    gtk_menu_item_set_label(GTK_MENU_ITEM(entry->widget), items[i].title.c_str());
    // An item without an action is greyed out even when it is marked enabled.
    gtk_widget_set_sensitive(entry->widget, items[i].enabled && !items[i].action.empty());
    gtk_widget_set_tooltip_text(entry->widget,
                                items[i].tooltip.empty() ? nullptr : items[i].tooltip.c_str());
    // The click handler reads the action from the entry, so the signal needs no reconnecting.
    entry->action = items[i].action;
  }
  shown_ = std::move(items);
}

void Tray::rebuild(const std::vector<TrayItem>& items) {
  // This list is a copy, so destroying children does not disturb the walk.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* child = children; child; child = child->next)
    gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  for (auto* entry : entries_) delete entry;
  entries_.clear();
  for (const auto& item : items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.title.c_str());
    // Separators get an entry too, which keeps entries_[i] matched with shown_[i] for refresh().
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
  if (indicator_) module_->setIcon(indicator_, path.c_str(), "Quorvel");
}

// The guide is the same for every label, so the reserved width does not follow the text.
void Tray::setLabel(const std::optional<std::string>& label) {
  if (indicator_) module_->setLabel(indicator_, label ? label->c_str() : "", label ? "\u25CF 00:00:00" : "");
}

}  // namespace qv::gtk
