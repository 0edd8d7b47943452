#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/server.h"
#include "util/task.h"
#include "window/main_window_controller.h"
#include "window/uri_opener.h"

namespace qv {

// The page zoom after one step in or out: the bound is applied after the
// step, so 2.95 zoomed in gives 3.0.
double zoomedIn(double current);
double zoomedOut(double current);

// The main web view's page zoom factor, 1.0 at actual size. Not stored: it
// is whatever the view keeps for the run.
class PageZoom {
 public:
  virtual ~PageZoom() = default;
  virtual double level() = 0;
  virtual void setLevel(double level) = 0;
};

// The application's own commands, as the menus, the tray, accelerators and
// D-Bus reach them. Runs on the main thread; the commands that run the
// launch script return at once and finish in tasks.
class Commands {
 public:
  using MainAccess = std::function<MainWindowController&()>;

  static constexpr double kZoomStep = 0.1;
  static constexpr double kMinZoom = 0.5;
  static constexpr double kMaxZoom = 3.0;
  // Clicks the web application's settings button when it exists and is displayed.
  static constexpr const char* kSettingsScript =
      "(() => { const b = document.getElementById('settings-btn'); "
      "if (b && b.offsetParent !== null) b.click(); })()";
  static constexpr const char* kToggleSidebarScript =
      "window.__qvToggleSidebar && window.__qvToggleSidebar()";

  // `main` is the delegate's window controller, created on first use.
  Commands(MainAccess main, Server& server, UriOpener& opener, PageZoom& zoom);

  void openVault();
  void newLogin();
  void openSettings();
  void reloadPage();
  void toggleSidebar();
  void goBack();
  void goForward();
  void zoomReset();
  void zoomIn();
  void zoomOut();
  void openInBrowser();
  void restartServer();
  void stopServer();

  // A Restart Server or Stop Server run is going on.
  bool working() const { return restartRunning_ || stopRunning_; }
  // Called whenever working() changes, for menus that show it.
  std::function<void()> onWorkingChanged;

 private:
  Task<> openInBrowserTask();
  Task<> serverTask(std::vector<std::string> args, bool restart);
  void setRunning(bool& flag, bool running);

  MainAccess main_;
  Server& server_;
  UriOpener& opener_;
  PageZoom& zoom_;
  // At most one run of each command: a request while the same command runs
  // joins that run (any program of the user can send them in bursts over
  // D-Bus, and a hundred launch-script runs would stall everything).
  bool restartRunning_ = false;
  bool stopRunning_ = false;
  TaskGroup tasks_;  // last member: its tasks end before the fields they use
};

}  // namespace qv
