#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/build_watch.h"
#include "app/commands.h"
#include "app/quit_flow.h"
#include "dock/dock_icon.h"
#include "clipboard/secret_clipboard.h"
#include "platform/linux/clipboard/gtk_clipboard_desktop.h"
#include "platform/linux/glib/bundle_monitor.h"
#include "platform/linux/glib/glib_clock.h"
#include "platform/linux/glib/glib_notifier.h"
#include "platform/linux/glib/glib_poster.h"
#include "platform/linux/dock/gtk_icon_painter.h"
#include "platform/linux/window/desktop_color_scheme.h"
#include "platform/linux/window/gtk_main_window.h"
#include "platform/linux/app/linux_env.h"
#include "platform/linux/app/menus.h"
#include "platform/linux/keychain/polkit_authenticator.h"
#include "platform/linux/recording/recording_shell.h"
#include "platform/linux/session/session_monitor.h"
#include "platform/linux/keychain/secret_keychain.h"
#include "platform/linux/glib/subprocess_runner.h"
#include "server/server.h"
#include "app/deferred_updater.h"
#include "app/open_at_login.h"
#include "platform/linux/modules/icon_module.h"
#include "platform/linux/modules/recording_module.h"
#include "platform/linux/modules/tray_module.h"
#include "platform/linux/modules/update_module.h"
#include "util/defaults.h"

namespace qv::gtk {

// The composition root: builds the Linux services, the core objects and the
// GtkApplication, and wires them together.
class Application : public AppPlatform, public QuitPlatform {
 public:
  // `launched`: the launch script that the executable started before it
  // loaded the program, if it did.
  Application(int argc, char** argv, std::optional<Server::StartedAhead> launched = std::nullopt);
  ~Application() override;

  int run();

  // AppPlatform
  void postShow(const std::string& link) override;
  void exitNow(int status) override;
  void spawnDetached(const std::vector<std::string>& argv) override;
  void terminate() override;

  // QuitPlatform
  void askUnsavedChanges(std::function<void(bool)> answer) override;
  void replyToTerminate(bool terminate) override;

 private:
  static void startup_cb(GApplication* app, gpointer self);
  static void activate_cb(GApplication* app, gpointer self);
  static void shutdown_cb(GApplication* app, gpointer self);
  static void show_action_cb(GSimpleAction* action, GVariant* parameter, gpointer self);
  static void stop_recording_action_cb(GSimpleAction* action, GVariant* parameter, gpointer self);
  static void open_at_login_cb(GSimpleAction* action, GVariant* value, gpointer self);
  static gboolean quit_signal_cb(gpointer self);
  static void active_window_cb(GObject* window, GParamSpec* spec, gpointer self);

  MainWindowController& mainController();
  UpdaterConfig updaterConfig();
  Menus::Handlers commandHandlers();
  // Builds the recording side and the tray, once.
  void startRecordingShell();
  // A copy run from its folder makes itself known to the desktop.
  void installDesktopEntry();
  // "Open at Login" as a checkable action, its state read from the
  // autostart entry; read again when a menu opens.
  void addOpenAtLoginAction();
  void readOpenAtLogin();
  std::vector<TrayItem> settingItems() const;
  int runDuplicate();

  std::optional<std::string> link_;
  // Started with OpenAtLogin::kHiddenArgument (and no link): the window
  // stays hidden behind the tray.
  bool hidden_ = false;
  // Until the first instance's start takes it over.
  std::optional<Server::StartedAhead> launchedAhead_;
  std::string argv0_;
  posix::LinuxEnv env_;
  Bundle bundle_;
  glib::GlibClock clock_;
  // The one way from worker threads back to the main loop.
  glib::GlibPoster mainLoop_;
  glib::SubprocessRunner runner_;
  std::unique_ptr<Defaults> defaults_;
  std::unique_ptr<Server> server_;
  // The program's modules, each loaded at its first use.
  UpdateModule updateModule_;
  RecordingModule recordingModule_;
  IconModule iconModule_;
  glib::TrayModule trayModule_;
  std::unique_ptr<DeferredUpdater> updater_;
  std::unique_ptr<ActiveRecording> quitRecording_;
  std::unique_ptr<UriOpener> opener_;
  secret::SecretKeychain keychain_;
  polkit::PolkitAuthenticator authenticator_;
  std::unique_ptr<GtkIconPainter> iconPainter_;
  std::unique_ptr<DockIcon> dockIcon_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<glib::GlibNotifier> notifier_;
  // Whether the bundle on disk is still this build, watched from the start-up on.
  std::unique_ptr<BuildWatch> buildWatch_;
  std::unique_ptr<glib::BundleMonitor> bundleMonitor_;
  // Asked at the start, before the window exists, which follows it.
  std::unique_ptr<DesktopColorScheme> colorScheme_;
  std::unique_ptr<GtkMainWindow> window_;
  // The page's copied passwords, on the window's display.
  std::unique_ptr<GtkClipboardDesktop> clipboardDesktop_;
  std::unique_ptr<SecretClipboard> clipboard_;
  std::unique_ptr<MainWindowController> controller_;
  std::unique_ptr<glib::SessionMonitor> session_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<PageZoom> zoom_;
  std::unique_ptr<Commands> commands_;
  std::unique_ptr<QuitFlow> quit_;
  std::unique_ptr<Menus> menus_;
  std::unique_ptr<RecordingShell> recording_;
  std::unique_ptr<OpenAtLogin> openAtLogin_;
  GSimpleAction* openAtLoginAction_ = nullptr;
  // Tells the first activation, which launches, from later ones, which only reopen.
  bool launched_ = false;
  std::optional<Clock::TimerId> recordingShellIdle_;
  // What the recording side last said: whether a tray shows, and the header
  // bar's recording indicator.
  bool trayShown_ = false;
  std::optional<std::string> recordingIndicator_;
  // Used only by runDuplicate(), which turns this loop instead of running the GtkApplication.
  GMainLoop* duplicateLoop_ = nullptr;
};

}  // namespace qv::gtk
