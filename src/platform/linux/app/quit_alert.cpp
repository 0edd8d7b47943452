/*
 * Builds the alert, returns at once and delivers the user's choice later through the callback. The
 * callback travels as the signal's user data, and the response handler takes it back, closes the
 * dialog and only then calls it.
 */
#include "platform/linux/app/quit_alert.h"

#include <string>

#include "app/quit_flow.h"
#include "platform/linux/glib/glib_callback.h"

namespace qv::gtk {

void askToQuitAnyway(GtkWindow* parent, std::function<void(bool)> answer) {
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  // The text goes through "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", QuitFlow::kAlertMessage);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", QuitFlow::kAlertText);
  // The title lets window lists (and tests) tell the alert apart.
  gtk_window_set_title(GTK_WINDOW(dialog), QuitFlow::kAlertMessage);
  // Mnemonics: Alt+C and Alt+Q choose without the mouse.
  gtk_dialog_add_button(GTK_DIALOG(dialog), (std::string("_") + QuitFlow::kCancel).c_str(),
                        GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), (std::string("_") + QuitFlow::kQuitAnyway).c_str(),
                        GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  using Answer = std::function<void(bool)>;
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     // Only the accept button answers true; Cancel, Escape and closing the window
                     // all give false.
                     auto answer = glib::fromUserData<Answer>(data);
                     // Disconnected before the dialog is destroyed, so the handler can't run again
                     // with the same data.
                     g_signal_handlers_disconnect_by_data(self, data);
                     gtk_widget_destroy(GTK_WIDGET(self));
                     (*answer)(response == GTK_RESPONSE_ACCEPT);
                   }),
                   glib::toUserData(Answer(std::move(answer))));
  gtk_window_present(GTK_WINDOW(dialog));
  // With Cancel focused as well as default, both Enter and Space keep the program running.
  gtk_widget_grab_focus(
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
}

}  // namespace qv::gtk
