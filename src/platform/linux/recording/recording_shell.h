#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/linux/dock/gtk_icon_painter.h"
#include "platform/linux/dock/tray.h"
#include "platform/linux/dock/tray_host_watch.h"
#include "platform/linux/modules/recording_module.h"
#include "recording/recording_controls.h"
#include "server/server.h"
#include "util/poster.h"

namespace qv::gtk {

// The recording's Linux side: the tray, alerts, notifications; owns the
// recording controls. The recorder, its capture and its way to the server
// come from the recording module, loaded at the first recording.
class RecordingShell : public RecordingHost {
 public:
  struct Wiring {
    GtkApplication* app;
    Clock& clock;
    MainLoopPoster& mainLoop;  // where the HTTP client's and the uploads' answers come back
    Defaults& defaults;
    Server& server;
    RecordingModule& recorder;
    // Moves the page to the route; with `bringForward` the window comes up too.
    std::function<void(const std::string& route, bool bringForward)> showRoute;
    std::function<GtkWindow*()> visibleWindow;  // the main window when it is shown
    GtkIconPainter& icon;  // the application icon, drawn from the page's picture
    std::function<bool()> working;  // a server restart or stop is running
    // Whether the desktop shows the tray, at the start and on every change.
    std::function<void(bool)> trayShown;
    // The header bar's recording indicator: the badge's text, or none.
    std::function<void(const std::optional<std::string>&)> headerIndicator;
    // The news of a recording that has ended, for a user who is elsewhere.
    Notifier& notifier;
    Tray::MakeItem trayItem;  // the tray's item, from the tray module
    // The program's checkable settings in the tray menu, and what runs when
    // a host is about to show the menu (the settings are read again).
    std::function<std::vector<TrayItem>()> settingItems;
    std::function<void()> trayMenuOpens;
  };

  explicit RecordingShell(Wiring wiring);
  ~RecordingShell() override;

  RecordingControls& controls() { return *controls_; }
  // The recording notice's button: stops the recording that `recording`
  // names (the notice's target), and only that one while it runs.
  void stopRecording(const std::string& recording);
  // A tray shows the item: the desktop has one, and there is an item.
  bool trayShown() const { return tray_->live() && hosts_->present(); }
  // Whether the desktop has said whether it shows a tray.
  bool trayAnswered() const { return hosts_->answered(); }
  // The tray menu again, after a setting it shows changed.
  void refreshTray() {
    if (tray_) tray_->refresh();
  }

  // RecordingHost
  std::vector<std::string> missingCaptureElements() override;
  bool screenCaptureAvailable() override;
  void launchServer(std::function<void(bool)> done) override;
  void alert(const std::string& title, const std::string& text) override;
  void showRoute(const std::string& route) override;
  void setBadge(const std::optional<std::string>& label) override;
  void recordingStateChanged() override;
  bool focused() override;
  void notify(const Notice& notice) override;

 private:
  // Where no tray shows the recording, the notification and the header bar do.
  void showStandIns();

  Wiring wiring_;
  std::unique_ptr<RecordingUplink> uplink_;
  std::unique_ptr<RecordingControls> controls_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<glib::TrayHostWatch> hosts_;
  std::optional<std::string> badge_;
  bool notified_ = false;
  // The recording the notice is for: its start on the clock, and the name
  // its button carries (this process's id and a count, so that a notice
  // left by an earlier run names none of this one's).
  std::optional<double> noticeStarted_;
  std::string noticeRecording_;
  unsigned recordings_ = 0;
};

}  // namespace qv::gtk
