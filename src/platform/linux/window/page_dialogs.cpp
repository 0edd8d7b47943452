/*
 * Shows the dialogs that a web page asks for, and the save dialog, without blocking: each run
 * function builds a dialog, connects a response handler and returns while the dialog is still
 * open. What must be answered travels as the handler's user data, so the handler needs no other
 * state. For WebKit's requests that data is an extra reference, taken when the handler is
 * connected and dropped once the answer is given. Each handler also disposes of its own dialog.
 */
#include "platform/linux/window/page_dialogs.h"

#include <vector>

#include "platform/linux/glib/glib_callback.h"
#include "util/translate.h"

namespace qv::gtk {
namespace {

// The least size, in pixels, that the prompt's text entry asks for; the layout may give it more.
constexpr int kPromptWidth = 300;
constexpr int kPromptHeight = 24;

using SaveDone = std::function<void(std::optional<std::string>)>;

// GLib returns null when no such folder is known. That becomes an empty string here, which makes
// runSaveDialog leave the chooser's starting folder alone.
std::string downloadsFolder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder ? folder : "";
}

// Any response other than OK counts as a refusal, including the one GTK sends when the dialog's
// window is closed.
void script_dialog_response_cb(GtkDialog* alert, int response, gpointer data) {
  auto* request = static_cast<WebKitScriptDialog*>(data);
  bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(request, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Cancelling answers no value (null) to the page.
      if (ok) {
        // The entry belongs to the dialog, so its text has to be read before the dialog is
        // destroyed below.
        auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(alert), "entry"));
        webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(entry));
      }
      break;
    default:
      break;
  }
  // Closing lets the page's script go on, so the answer must be set before this. The reference is
  // dropped only after the last use of the request.
  webkit_script_dialog_close(request);
  webkit_script_dialog_unref(request);
  gtk_widget_destroy(GTK_WIDGET(alert));
}

void file_chooser_response_cb(GtkNativeDialog* chooser, int response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    // Borrows the strings of `files` and ends with a null, as WebKit expects: two chosen files
    // give three elements. The list may be freed only after the call that reads them.
    std::vector<const char*> paths;
    for (GSList* it = files; it; it = it->next) paths.push_back(static_cast<const char*>(it->data));
    paths.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, paths.data());
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_object_unref(request);
  // A native chooser is not owned by GTK as a widget window is; this drops the reference that its
  // creation returned.
  g_object_unref(chooser);
}

void save_dialog_response_cb(GtkNativeDialog* chooser, int response, gpointer data) {
  auto done = glib::fromUserData<SaveDone>(data);
  // Stays empty on cancel, and also when the chosen place has no local file name.
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      path = file;
      g_free(file);
    }
  }
  // The path is already copied, so the chooser can go before the callback runs.
  g_object_unref(chooser);
  (*done)(path);
}

}  // namespace

bool runScriptDialog(GtkWindow* parent, WebKitScriptDialog* dialog) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // Leaving a page never asks: the application's own reloads (after an
    // install, from the menu) must not stop on a question nobody asked.
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return true;
  }
  // An alert only informs and gets a single OK button; confirm and prompt can also be cancelled.
  bool ask = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* alert = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_dialog_add_button(GTK_DIALOG(alert), "OK", GTK_RESPONSE_OK);
  if (ask) gtk_dialog_add_button(GTK_DIALOG(alert), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    // Enter in the entry gives the default response, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, kPromptWidth, kPromptHeight);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert))),
                      entry);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
    // Lets the response handler find the entry again; no reference is taken, since the dialog
    // holds the entry as its child.
    g_object_set_data(G_OBJECT(alert), "entry", entry);
  }
  // The page's script waits until the dialog is closed.
  g_signal_connect(alert, "response", G_CALLBACK(script_dialog_response_cb),
                   webkit_script_dialog_ref(dialog));
  gtk_widget_show(alert);
  return true;
}

void runFileChooser(GtkWindow* parent, WebKitFileChooserRequest* request) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  // There is no filter when the page's input does not restrict the file types.
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  // The request must outlive this call, as the user answers later; file_chooser_response_cb drops
  // the reference.
  g_signal_connect(chooser, "response", G_CALLBACK(file_chooser_response_cb), g_object_ref(request));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void runSaveDialog(GtkWindow* parent, const std::string& proposedName,
                   std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      tr("Save File"), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* panel = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_create_folders(panel, TRUE);
  // The chooser itself asks before an existing file is chosen, so `done` can receive the path of a
  // file that already exists.
  gtk_file_chooser_set_do_overwrite_confirmation(panel, TRUE);
  if (std::string folder = downloadsFolder(); !folder.empty()) {
    gtk_file_chooser_set_current_folder(panel, folder.c_str());
  }
  gtk_file_chooser_set_current_name(panel, proposedName.c_str());
  g_signal_connect(chooser, "response", G_CALLBACK(save_dialog_response_cb),
                   glib::toUserData(SaveDone(std::move(done))));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace qv::gtk
