#include "platform/linux/clipboard/gtk_clipboard_desktop.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <utility>

namespace qv::gtk {
namespace {

enum Target : guint { kText, kSecretMark };

}  // namespace

GtkClipboardDesktop::GtkClipboardDesktop(GtkWindow* window, std::function<void()> lost,
                                         std::function<void()> focused)
    : window_(window),
      clipboard_(gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(window)), GDK_SELECTION_CLIPBOARD)),
      lost_(std::move(lost)),
      focused_(std::move(focused)) {
  activeHandler_ = g_signal_connect(window_, "notify::is-active", G_CALLBACK(active_cb), this);
}

GtkClipboardDesktop::~GtkClipboardDesktop() {
  g_signal_handler_disconnect(window_, activeHandler_);
  // GTK must not call back into a gone object; what the clipboard still
  // holds goes with the program.
  if (owned_) {
    changing_ = true;
    gtk_clipboard_clear(clipboard_);
  }
}

bool GtkClipboardDesktop::offer(SecretText text) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kText);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kSecretTarget), 0, kSecretMark);
  int count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  changing_ = true;
  gboolean set = gtk_clipboard_set_with_data(clipboard_, targets, static_cast<guint>(count), get_cb, clear_cb, this);
  changing_ = false;
  gtk_target_table_free(targets, count);
  owned_ = set != FALSE;
  text_ = owned_ ? std::move(text) : SecretText();
  return owned_;
}

void GtkClipboardDesktop::withdraw() {
  if (!owned_) return;
  // Clearing gives the selection up: readers then find nothing, which is
  // what an emptied clipboard is on X11 and on Wayland alike.
  changing_ = true;
  gtk_clipboard_clear(clipboard_);
  changing_ = false;
  owned_ = false;
  text_ = SecretText();
}

bool GtkClipboardDesktop::canChangeNow() const {
  return !changesOnlyWithFocus() || gtk_window_is_active(window_);
}

bool GtkClipboardDesktop::changesOnlyWithFocus() const {
#ifdef GDK_WINDOWING_WAYLAND
  // A Wayland compositor takes a selection only with the serial of an input
  // event that the client's surface received (GNOME's refuses it otherwise).
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)));
#else
  return false;
#endif
}

void GtkClipboardDesktop::get_cb(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* self = static_cast<GtkClipboardDesktop*>(user);
  if (info == kSecretMark) {
    static constexpr char kSecret[] = "secret";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(kSecret),
                           sizeof kSecret - 1);
    return;
  }
  // GTK copies the text into the reply it sends and frees it unwiped: a copy
  // this program cannot reach, gone once the reader has it.
  gtk_selection_data_set_text(data, self->text_.c_str(), static_cast<gint>(self->text_.size()));
}

void GtkClipboardDesktop::clear_cb(GtkClipboard*, gpointer user) {
  auto* self = static_cast<GtkClipboardDesktop*>(user);
  if (self->changing_) return;
  // Another program's copy took the clipboard: its text is not ours to clear.
  self->owned_ = false;
  self->text_ = SecretText();
  if (self->lost_) self->lost_();
}

void GtkClipboardDesktop::active_cb(GObject*, GParamSpec*, gpointer user) {
  auto* self = static_cast<GtkClipboardDesktop*>(user);
  if (gtk_window_is_active(self->window_) && self->focused_) self->focused_();
}

}  // namespace qv::gtk
