/*
 * Shows the application's message dialogs and keeps one open per title. showAlert() looks the
 * title up in a shared map: a hit updates and raises the open dialog, a miss builds a new one and
 * records it with its caller's answer function. A response takes the waiting functions out of the
 * map, destroys the dialog, whose destroy handler erases the entry, and then calls them.
 */
#include "platform/linux/window/alert.h"

#include <map>
#include <utility>

namespace qv::gtk {

namespace {

using Answer = std::function<void(int)>;

// The dialog pointer holds no reference of its own: it is valid because the destroy handler
// removes the entry.
struct OpenAlert {
  GtkWidget* dialog;
  std::vector<Answer> waiting;
};

// The open alerts by title. Main thread only, like every GTK call.
std::map<std::string, OpenAlert>& openAlerts() {
  static std::map<std::string, OpenAlert> open;
  return open;
}

// The signals bring only the widget, not the title that keys the map, hence the search by value;
// end() means the dialog is not recorded.
std::map<std::string, OpenAlert>::iterator findOpen(GtkWidget* dialog) {
  auto& open = openAlerts();
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (it->second.dialog == dialog) return it;
  }
  return open.end();
}

void alert_destroy_cb(GtkWidget* self, gpointer) {
  // However it goes (answered, or destroyed with its parent), it is no
  // longer open; unanswered callers are dropped without an answer.
  if (auto it = findOpen(self); it != openAlerts().end()) openAlerts().erase(it);
}

void alert_response_cb(GtkDialog* self, gint response, gpointer) {
  std::vector<Answer> waiting;
  // Moved out first, since destroying the dialog below runs alert_destroy_cb, which erases this
  // entry and the functions in it.
  if (auto it = findOpen(GTK_WIDGET(self)); it != openAlerts().end())
    waiting = std::move(it->second.waiting);
  // Gone before the answers run, so that an answer may show the same alert
  // again.
  gtk_widget_destroy(GTK_WIDGET(self));
  for (auto& answer : waiting) answer(response);
}

}  // namespace

void showAlert(GtkWindow* parent, GtkApplication* app, Alert alert) {
  auto& open = openAlerts();
  // Only the text and the answer function are taken over. The buttons stay those of the first
  // call, so callers that share a title must give the response numbers the same meaning.
  if (auto it = open.find(alert.title); it != open.end()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(it->second.dialog), "%s",
                                             alert.text.c_str());
    if (alert.answered) it->second.waiting.push_back(std::move(alert.answered));
    gtk_window_present(GTK_WINDOW(it->second.dialog));
    return;
  }
  // A hidden parent counts as none, so the dialog is attached to the application instead.
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, alert.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
      alert.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  if (!parent) gtk_window_set_application(GTK_WINDOW(dialog), app);
  for (const auto& button : alert.buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.label.c_str(), button.response);
  }
  if (alert.defaultResponse)
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), *alert.defaultResponse);

  OpenAlert entry{dialog, {}};
  if (alert.answered) entry.waiting.push_back(std::move(alert.answered));
  // Recorded before the signals are connected and the dialog is shown, so that both handlers can
  // find it.
  open.emplace(alert.title, std::move(entry));
  g_signal_connect(dialog, "destroy", G_CALLBACK(alert_destroy_cb), nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(alert_response_cb), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
  if (alert.defaultResponse) {
    // Null when no button carries the default response; the focus then stays where GTK put it.
    if (GtkWidget* button =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), *alert.defaultResponse)) {
      gtk_widget_grab_focus(button);
    }
  }
}

}  // namespace qv::gtk
