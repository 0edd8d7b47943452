#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "clipboard/secret_clipboard.h"

namespace qv::gtk {

// The CLIPBOARD selection of the window's display, with the text targets and
// the clipboard managers' secret mark (`x-kde-passwordManagerHint`:
// `secret`), served from a SecretText. Tells `lost` when something else took
// the clipboard, and `focused` when the window gets the focus.
class GtkClipboardDesktop : public ClipboardDesktop {
 public:
  static constexpr const char* kSecretTarget = "x-kde-passwordManagerHint";

  GtkClipboardDesktop(GtkWindow* window, std::function<void()> lost, std::function<void()> focused);
  ~GtkClipboardDesktop() override;
  GtkClipboardDesktop(const GtkClipboardDesktop&) = delete;
  GtkClipboardDesktop& operator=(const GtkClipboardDesktop&) = delete;

  bool offer(SecretText text) override;
  void withdraw() override;
  bool canChangeNow() const override;
  bool changesOnlyWithFocus() const override;

 private:
  static void get_cb(GtkClipboard* clipboard, GtkSelectionData* data, guint info, gpointer self);
  static void clear_cb(GtkClipboard* clipboard, gpointer self);
  static void active_cb(GObject* window, GParamSpec* spec, gpointer self);

  GtkWindow* window_;
  GtkClipboard* clipboard_;
  std::function<void()> lost_;
  std::function<void()> focused_;
  gulong activeHandler_ = 0;
  SecretText text_;
  bool owned_ = false;
  // Set while the program itself replaces or clears its text, whose end GTK
  // reports as it reports another program's copy.
  bool changing_ = false;
};

}  // namespace qv::gtk
