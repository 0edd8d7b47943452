#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::gtk {

// One button of an alert: its label (an underscore marks the mnemonic) and
// the GTK response it answers.
struct AlertButton {
  std::string label;
  int response;
};

// A warning with a title, a text and its buttons.
struct Alert {
  // Also the dialog's window title: window lists, assistive tools and tests
  // name windows by it. One alert per title is open at a time.
  std::string title;
  std::string text;
  // None: a single OK.
  std::vector<AlertButton> buttons = {};
  // The button that has the focus and that Enter chooses; none: GTK's own.
  std::optional<int> defaultResponse = std::nullopt;
  // Receives the response (GTK_RESPONSE_DELETE_EVENT when the alert was
  // closed); not called when the alert goes with its parent unanswered.
  std::function<void(int response)> answered = nullptr;
};

// Every alert of the application goes through here. Modal on `parent` when
// it is shown (as a sheet would be), otherwise on its own, application-modal,
// belonging to `app`. An alert whose title is already open does not stack a
// second one (any program of the user can send a command a hundred times
// over D-Bus): the open one takes the latest text and comes forward, and its
// answer goes to every caller that waits for it.
void showAlert(GtkWindow* parent, GtkApplication* app, Alert alert);

}  // namespace qv::gtk
