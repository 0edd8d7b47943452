#include "platform/linux/app/application.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bridge/shim.h"
#include "util/build_id.h"
#include "util/log.h"
#include "platform/linux/app/translations.h"
#include "platform/linux/modules/program_module.h"
#include "platform/linux/glib/desktop_entry.h"
#include "platform/linux/recording/shell_recording.h"
#include "platform/linux/window/alert.h"
#include "platform/linux/window/desktop_opener.h"
#include "platform/linux/window/web_view_settings.h"
#include "platform/linux/window/web_view_zoom.h"
#include "util/spawn.h"
#include "util/translate.h"

namespace qv::gtk {
namespace {

// The window opens with a dark title bar, which makes GTK load its theme a
// second time, dark, after loading it light when it starts: tens of
// milliseconds of a start. GTK reads settings files from the configuration
// folders, and GLib takes those folders from the environment once: the
// bundle's folder (Resources/gtk-start), whose settings prefer the dark
// theme, goes first for this process only. The environment is put back at
// once, before any thread or child process, so that nothing started from
// here (the launch script, a browser) sees the folder.
void preferDarkThemeFromTheStart(const std::string& resources) {
  const char* old = g_getenv("XDG_CONFIG_DIRS");
  std::optional<std::string> saved;
  if (old) saved = old;
  std::string dirs = resources + "/gtk-start:" + (saved && !saved->empty() ? *saved : "/etc/xdg");
  g_setenv("XDG_CONFIG_DIRS", dirs.c_str(), TRUE);
  g_get_system_config_dirs();  // taken now, and kept
  if (saved) {
    g_setenv("XDG_CONFIG_DIRS", saved->c_str(), TRUE);
  } else {
    g_unsetenv("XDG_CONFIG_DIRS");
  }
}

std::string userDir(const char* base) { return (std::filesystem::path(base) / "quorvel").string(); }

bool nameHasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// GtkApplication's start-up looks for GNOME's or Xfce's session manager and,
// where there is neither, for the desktop portal's Inhibit interface, which
// starts the portal when it is not running yet and waits for it: 150 ms of
// the start on such a desktop, the first time a session starts a GTK
// program. Asked to start now, the portal starts while GTK initialises, and
// GTK's wait then finds it running or nearly. Nothing waits for the answer.
// Returns the session bus, which the caller holds until GApplication has its
// own reference: GDBus closes the shared connection with its last one.
GDBusConnection* startDesktopPortalAhead() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;  // GApplication then runs as a first instance without one
  if (!nameHasOwner(bus, "org.gnome.SessionManager") && !nameHasOwner(bus, "org.xfce.SessionManager")) {
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  return bus;
}

// A click on a notification of org.freedesktop.Notifications comes with the
// server's activation token: the window that the click's action brings up
// takes it, as GtkApplication does for an action activated over D-Bus, so
// that the desktop brings the window forward in place of telling that it is
// ready.
void useActivationToken(const std::string& token) {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, token.c_str());
#endif
}

}  // namespace

Application::Application(int argc, char** argv, std::optional<Server::StartedAhead> launched)
    : launchedAhead_(std::move(launched)),
      argv0_(argc > 0 ? argv[0] : "quorvel"),
      bundle_(posix::locateBundle()),
      updateModule_(bundle_.path + "/Contents/lib/" + UpdateModule::kFileName),
      recordingModule_(bundle_.path + "/Contents/lib/" + RecordingModule::kFileName),
      iconModule_(bundle_.path + "/Contents/lib/" + IconModule::kFileName),
      trayModule_(bundle_.path + "/Contents/lib/" + glib::TrayModule::kFileName) {
  // Before any text is made: the menus, the tray and the alerts read the
  // catalogues from here on.
  posix::useTranslations(bundle_.resources.empty() ? std::string() : bundle_.resources + "/locale");
  if (!bundle_.resources.empty()) preferDarkThemeFromTheStart(bundle_.resources);
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], OpenAtLogin::kHiddenArgument) == 0) {
      hidden = true;
    } else if (!link_) {
      link_ = argv[i];
    }
  }
  // A link is the user's own request: it shows what it asks for.
  hidden_ = hidden && !link_;
  defaults_ = std::make_unique<FileDefaults>(
      std::filesystem::path(g_get_user_config_dir()) / "quorvel" / "defaults.json");
  server_ = std::make_unique<Server>(bundle_, env_, runner_);
  updater_ = std::make_unique<DeferredUpdater>(bundle_.info, defaults_.get(), mainLoop_, [this] {
    const UpdateModuleApi* module = updateModule_.api();
    if (module) return module->makeUpdater(updaterConfig());
    DeferredUpdater::Made none;
    // Translated where an alert shows it: the page receives it in English.
    if (updateModule_.otherBuild()) none.unavailable = N_("Quorvel was updated. Restart it to check for updates.");
    return none;
  });
  quitRecording_ = std::make_unique<ShellRecording>(recording_);
  opener_ = std::make_unique<glib::DesktopOpener>();
  iconPainter_ = std::make_unique<GtkIconPainter>(bundle_.resources, iconModule_);
  dockIcon_ = std::make_unique<DockIcon>(*defaults_, *iconPainter_);
  colorScheme_ = std::make_unique<DesktopColorScheme>([this](ColorScheme scheme) {
    if (controller_) controller_->followDesktopScheme(scheme);
  });

  auto appId = bundle_.infoString("CFBundleIdentifier");
  if (appId && !g_application_id_is_valid(appId->c_str())) appId.reset();
  if (appId) {
    // The window's class is the application id, as the desktop file's
    // StartupWMClass says, so docks match the window to its launcher.
    g_set_prgname(appId->c_str());
  }
  app_ = gtk_application_new(appId ? appId->c_str() : nullptr, static_cast<GApplicationFlags>(0));
  std::string icon = bundle_.resources + "/quorvel.png";
  if (bundle_.resources.empty() || !g_file_test(icon.c_str(), G_FILE_TEST_IS_REGULAR)) icon = appId.value_or("");
  notifier_ = std::make_unique<glib::GlibNotifier>(G_APPLICATION(app_),
                                                   bundle_.infoString("CFBundleName").value_or("Quorvel"), icon,
                                                   useActivationToken);
  buildWatch_ = std::make_unique<BuildWatch>(
      buildId(), [path = bundle_.path] { return readBuildStamp(glib::BundleMonitor::readStamp(path)); },
      *notifier_);
  posix::setOtherBuildListener([this] { buildWatch_->partRefused(); });

  delegate_ = std::make_unique<AppDelegate>(
      clock_, *this, *updater_, *server_, *dockIcon_,
      [this]() -> MainWindowController& { return mainController(); },
      bundle_.executable);
  delegate_->updates().recordingActive = [this] { return quitRecording_->running(); };
  delegate_->updates().notifier = notifier_.get();
  zoom_ = std::make_unique<WebViewZoom>([this] {
    delegate_->main();
    return window_->webView();
  });
  commands_ = std::make_unique<Commands>([this]() -> MainWindowController& { return delegate_->main(); },
                                         *server_, *opener_, *zoom_);
  quit_ = std::make_unique<QuitFlow>(*delegate_, *this, *quitRecording_, *updater_);
  menus_ = std::make_unique<Menus>(app_, commandHandlers(), updater_->enabled());

  // A duplicate hands its link to the running instance by activating this
  // action over the session bus.
  GSimpleAction* show = g_simple_action_new("show", G_VARIANT_TYPE_STRING);
  g_signal_connect(show, "activate", G_CALLBACK(show_action_cb), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show));
  g_object_unref(show);
  // The recording notice's button, which names the recording it stops.
  GSimpleAction* stop = g_simple_action_new(RecordingControls::kStopAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(stop, "activate", G_CALLBACK(stop_recording_action_cb), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(stop));
  g_object_unref(stop);
  addOpenAtLoginAction();
  g_signal_connect_after(app_, "startup", G_CALLBACK(startup_cb), this);
  g_signal_connect(app_, "activate", G_CALLBACK(activate_cb), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(shutdown_cb), this);
}

Application::~Application() {
  posix::setOtherBuildListener(nullptr);
  if (recordingShellIdle_) clock_.cancel(*recordingShellIdle_);
  if (commands_) commands_->onWorkingChanged = nullptr;
  recording_.reset();
  menus_.reset();
  quit_.reset();
  commands_.reset();
  delegate_.reset();
  if (window_) window_->setPageTargets(nullptr, nullptr);
  session_.reset();
  if (controller_) controller_->bridge().setClipboard(nullptr);
  clipboard_.reset();
  clipboardDesktop_.reset();
  controller_.reset();
  window_.reset();
  if (openAtLoginAction_) g_object_unref(openAtLoginAction_);
  if (app_) g_object_unref(app_);
}

int Application::run() {
  GDBusConnection* bus = startDesktopPortalAhead();
  // The portal's answer comes while GTK starts, in time for the window's
  // first frame; nothing waits for it.
  if (bus) colorScheme_->start(bus);
  // Without a session bus GApplication registers as a first instance.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    g_clear_error(&error);
  }
  if (bus) g_object_unref(bus);
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // The script that the executable started before it knew ends on its
    // own (the running copy's server answers), and may write into its pipe
    // after this copy has gone.
    if (launchedAhead_) glib::dropOutput(launchedAhead_->program.output);
    // A hidden start (at login) while the program runs has nothing to do.
    return hidden_ ? 0 : runDuplicate();
  }
  logStartStep("registered on the session bus");
  log(LogLevel::debug, "Running on " + webEngineName(),
      {{"GTK_VERSION", std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
                           std::to_string(gtk_get_micro_version())}});

  delegate_->willFinishLaunching(false);
  g_unix_signal_add(SIGTERM, quit_signal_cb, this);
  g_unix_signal_add(SIGINT, quit_signal_cb, this);
  // Only the program name: links are handled by the delegate, not as files.
  char* args[] = {argv0_.data(), nullptr};
  return g_application_run(G_APPLICATION(app_), 1, args);
}

int Application::runDuplicate() {
  duplicateLoop_ = g_main_loop_new(nullptr, FALSE);
  delegate_->willFinishLaunching(true);
  if (link_) delegate_->forwardURL(link_);
  g_main_loop_run(duplicateLoop_);
  g_main_loop_unref(duplicateLoop_);
  return 0;
}

UpdaterConfig Application::updaterConfig() {
  UpdaterConfig config;
  config.info = bundle_.info;
  config.bundle = bundle_.path;
  config.caches = g_get_user_cache_dir();
  config.defaults = defaults_.get();
  config.post = &mainLoop_;
  config.swapTool = std::filesystem::path(bundle_.path) / "Contents" / "bin" / "quorvel-swap";
  return config;
}

MainWindowController& Application::mainController() {
  if (!controller_) {
    WebSetup setup{userDir(g_get_user_data_dir()), userDir(g_get_user_cache_dir()),
                   bundle_.path + "/Contents/lib/web-extensions", kShimScript};
    window_ = std::make_unique<GtkMainWindow>(app_, setup, *defaults_, clock_);
    // The recording side may have learnt about the tray before the window existed.
    window_->setCloseIconifies(!trayShown_);
    window_->setRecordingIndicator(recordingIndicator_, tr(RecordingControls::kStopRecording));
    g_signal_connect(window_->window(), "notify::is-active", G_CALLBACK(active_window_cb), this);
    WindowServices services{*server_,        *defaults_, clock_,    keychain_,
                            authenticator_, *dockIcon_, *opener_, colorScheme_->current()};
    controller_ = std::make_unique<MainWindowController>(*window_, services);
    clipboardDesktop_ = std::make_unique<GtkClipboardDesktop>(
        GTK_WINDOW(window_->window()), [this] { clipboard_->lost(); }, [this] { clipboard_->changeAllowed(); });
    clipboard_ = std::make_unique<SecretClipboard>(clock_, *clipboardDesktop_);
    controller_->bridge().setClipboard(clipboard_.get());
    window_->setPageTargets(&controller_->bridge(), &controller_->saves());
    menus_->attach(window_->window());
    // The page hears of the session's locks and sleeps from its first load on.
    session_ = std::make_unique<glib::SessionMonitor>(*controller_, clock_, [this](SessionEvent event) {
      if ((event == SessionEvent::lock || event == SessionEvent::sleep) && clipboard_) clipboard_->clearNow();
    });
    logStartStep("main window built");
  }
  return *controller_;
}

void Application::startRecordingShell() {
  if (recording_) return;
  RecordingShell::Wiring wiring{app_,
                                clock_,
                                mainLoop_,
                                *defaults_,
                                *server_,
                                recordingModule_,
                                [this](const std::string& route, bool bringForward) {
                                  if (bringForward) {
                                    delegate_->main().show(route);
                                  } else if (controller_) {
                                    controller_->route(route);
                                  }
                                },
                                [this]() -> GtkWindow* {
                                  return window_ && window_->isVisible() ? window_->window() : nullptr;
                                },
                                *iconPainter_,
                                [this] { return commands_->working(); },
                                [this](bool shown) {
                                  trayShown_ = shown;
                                  if (!window_) return;
                                  window_->setCloseIconifies(!shown);
                                  // Without the tray a hidden window has no
                                  // way back: the dock shows it instead. Not
                                  // before the desktop has answered (the call
                                  // while the shell is built): a start hidden
                                  // behind a tray would show first.
                                  if (!shown && recording_ && recording_->trayAnswered()) {
                                    window_->unhideIconified();
                                  }
                                },
                                [this](const std::optional<std::string>& label) {
                                  recordingIndicator_ = label;
                                  if (window_) window_->setRecordingIndicator(label, tr(RecordingControls::kStopRecording));
                                },
                                *notifier_,
                                [this](const glib::StatusNotifierSetup& setup) { return trayModule_.create(setup); },
                                [this] { return settingItems(); },
                                [this] { readOpenAtLogin(); }};
  recording_ = std::make_unique<RecordingShell>(std::move(wiring));
  commands_->onWorkingChanged = [this] { recording_->recordingStateChanged(); };
  // The first recording then starts as fast as the later ones.
  if (controller_) controller_->whenFirstPageLoaded([this] { recordingModule_.prepareAhead(); });
  logStartStep("recording side and tray built");
}

void Application::installDesktopEntry() {
  // A package's copy has its entry from the package.
  const char* id = g_application_get_application_id(G_APPLICATION(app_));
  if (!id || bundle_.path.empty() || updater_->packageManaged()) return;
  glib::installCopyDesktopEntry(id, bundle_.path, bundle_.executable, bundle_.resources + "/quorvel.svg");
}

void Application::addOpenAtLoginAction() {
  const char* id = g_application_get_application_id(G_APPLICATION(app_));
  if (!id || bundle_.path.empty()) return;
  // The package's entry starts the installed program, whose path stays when
  // an upgrade replaces the bundle; a copy's starts the copy's executable.
  static constexpr const char* kPackageProgram = "/usr/bin/quorvel";
  bool package = updater_->packageManaged();
  openAtLogin_ = std::make_unique<OpenAtLogin>(
      std::filesystem::path(g_get_user_config_dir()) / "autostart",
      OpenAtLogin::Copy{.appId = id,
                        .bundle = bundle_.path,
                        .program = package ? kPackageProgram : bundle_.executable,
                        .icon = package ? "quorvel" : bundle_.resources + "/quorvel.svg"});
  // Stateful and boolean without a parameter: the menus draw a check, and an
  // activation (a menu, the tray, D-Bus) toggles it through change-state.
  openAtLoginAction_ =
      g_simple_action_new_stateful(OpenAtLogin::kAction, nullptr, g_variant_new_boolean(openAtLogin_->enabled()));
  g_signal_connect(openAtLoginAction_, "change-state", G_CALLBACK(open_at_login_cb), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(openAtLoginAction_));
}

void Application::open_at_login_cb(GSimpleAction*, GVariant* value, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return;
  bool on = g_variant_get_boolean(value);
  std::string file = self->openAtLogin_->entryPath().string();
  if (auto done = self->openAtLogin_->setEnabled(on); !done.ok()) {
    logWarning(on ? "Open at Login: the autostart entry was not written"
                  : "Open at Login: the autostart entry was not removed",
               {{"FILE", file}, {"ERROR", done.error().message}});
  } else {
    logInfo(on ? "Open at Login turned on" : "Open at Login turned off", {{"FILE", file}});
  }
  // The state is what the folder now holds, also after a failure.
  self->readOpenAtLogin();
}

void Application::readOpenAtLogin() {
  if (!openAtLogin_) return;
  bool on = openAtLogin_->enabled();
  GVariant* state = g_action_get_state(G_ACTION(openAtLoginAction_));
  bool was = g_variant_get_boolean(state);
  g_variant_unref(state);
  if (on == was) return;
  g_simple_action_set_state(openAtLoginAction_, g_variant_new_boolean(on));
  if (recording_) recording_->refreshTray();
}

std::vector<TrayItem> Application::settingItems() const {
  if (!openAtLoginAction_) return {};
  GVariant* state = g_action_get_state(G_ACTION(openAtLoginAction_));
  bool on = g_variant_get_boolean(state);
  g_variant_unref(state);
  return {{.separator = false,
           .title = tr(OpenAtLogin::kTitle),
           .action = OpenAtLogin::kAction,
           .enabled = true,
           .tooltip = "",
           .checked = on}};
}

void Application::startup_cb(GApplication* app, gpointer data) {
  auto* self = static_cast<Application*>(data);
  // After GTK's own start-up, which derives the class from the program name.
  if (const char* id = g_application_get_application_id(app)) gdk_set_program_class(id);
  self->menus_->install();
  self->colorScheme_->gtkStarted();
  logStartStep("GTK started, menus installed");
  // Only the first instance gets here, and its start always ends in a
  // launch (the first show, or a recording's start): the script runs while
  // the window is built, and the first show waits for this run. The
  // executable has usually started it before it loaded the program.
  if (auto launched = std::exchange(self->launchedAhead_, std::nullopt)) {
    self->server_->launchAhead(*launched);
    logStartStep("launch script taken over from the executable");
  } else {
    self->server_->launchAhead();
    logStartStep("launch script started");
  }
}

void Application::activate_cb(GApplication* app, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (!self->launched_) {
    self->launched_ = true;
    // The window may be hidden for a long time; the application stays.
    g_application_hold(app);
    // A link may ask for a recording: the recording side is then built at once.
    self->delegate_->setRecordingToggle([self] {
      self->startRecordingShell();
      self->recording_->controls().toggleRecording();
    });
    if (self->link_) self->delegate_->handleURL(self->link_);
    self->delegate_->didFinishLaunching(self->hidden_);
    // The first page waits for the web process, which the window has just
    // started, and for the launch script's result: the tray and the rest of
    // the recording side wait for the main loop's first idle moment.
    self->recordingShellIdle_ = self->clock_.whenIdle([self] {
      self->recordingShellIdle_.reset();
      self->startRecordingShell();
      self->installDesktopEntry();
      // A package upgrade or an installation in place replaces the bundle
      // under the running program. Watched from here, not before the first
      // page: the first file monitor loads GIO's monitor backend; a
      // replacement before then is seen when the window becomes active.
      self->bundleMonitor_ =
          std::make_unique<glib::BundleMonitor>(self->bundle_.path, [self] { self->buildWatch_->check(); });
    });
    logStartStep("launch finished");
    return;
  }
  self->delegate_->shouldHandleReopen();
}

void Application::shutdown_cb(GApplication*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  // Every end passes here, also one that the session decides (log-out).
  self->quit_->willTerminate();
  // A password copied from the page leaves the clipboard with the program.
  if (self->clipboard_) self->clipboard_->clearNow();
  if (self->window_) self->window_->saveFrame();
}

void Application::show_action_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<Application*>(data);
  self->delegate_->showNote(g_variant_get_string(parameter, nullptr));
}

void Application::stop_recording_action_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (self->recording_) self->recording_->stopRecording(g_variant_get_string(parameter, nullptr));
}

void Application::active_window_cb(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (!gtk_window_is_active(GTK_WINDOW(window))) return;
  // The menu bar's check is read where the user may open it.
  self->readOpenAtLogin();
  self->delegate_->didBecomeActive();
  self->buildWatch_->check();
}

gboolean Application::quit_signal_cb(gpointer data) {
  static_cast<Application*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

void Application::postShow(const std::string& link) {
  g_action_group_activate_action(G_ACTION_GROUP(app_), "show", g_variant_new_string(link.c_str()));
}

void Application::exitNow(int status) {
  // The hand-over is a D-Bus message: make sure it has left before going.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  std::_Exit(status);
}

void Application::spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  // Standard output and error stay the program's (the log), as the relaunched
  // program's own; nothing else of ours goes along.
  pid_t pid = 0;
  if (int error = spawnProgram(args, {}, &pid)) {
    logError("Cannot start a program", {{"PROGRAM", argv[0]}, {"ERROR", std::strerror(error)}});
    return;
  }
  glib::reapWhenEnded(pid);
}

void Application::terminate() {
  if (quit_->shouldTerminate() == QuitFlow::Reply::Now) g_application_quit(G_APPLICATION(app_));
}

void Application::askUnsavedChanges(std::function<void(bool)> answer) {
  // Cancel is the default: Enter alone must not throw the changes away.
  // Mnemonics: Alt+C and Alt+Q choose without the mouse.
  showAlert(window_ ? window_->window() : nullptr, app_,
            {.title = tr(QuitFlow::kAlertMessage),
             .text = tr(QuitFlow::kAlertText),
             .buttons = {{std::string("_") + tr(QuitFlow::kCancel), GTK_RESPONSE_CANCEL},
                         {std::string("_") + tr(QuitFlow::kQuitAnyway), GTK_RESPONSE_ACCEPT}},
             .defaultResponse = GTK_RESPONSE_CANCEL,
             .answered = [answer = std::move(answer)](int response) { answer(response == GTK_RESPONSE_ACCEPT); }});
}

void Application::replyToTerminate(bool terminate) {
  if (terminate) g_application_quit(G_APPLICATION(app_));
}

Menus::Handlers Application::commandHandlers() {
  std::string version = bundle_.infoString("CFBundleShortVersionString").value_or("");
  if (auto build = bundle_.infoString("CFBundleVersion"); build && !build->empty()) {
    version += " (" + *build + ")";
  }
  Menus::Handlers handlers = Menus::standardHandlers(app_, version, updater_->packageManaged());
  Commands& c = *commands_;
  handlers.insert({
      {"open-vault", [&c] { c.openVault(); }},
      {"new-login", [&c] { c.newLogin(); }},
      {"open-settings", [&c] { c.openSettings(); }},
      {"reload-page", [&c] { c.reloadPage(); }},
      {"toggle-sidebar", [&c] { c.toggleSidebar(); }},
      {"go-back", [&c] { c.goBack(); }},
      {"go-forward", [&c] { c.goForward(); }},
      {"zoom-reset", [&c] { c.zoomReset(); }},
      {"zoom-in", [&c] { c.zoomIn(); }},
      {"zoom-out", [&c] { c.zoomOut(); }},
      {"open-in-browser", [&c] { c.openInBrowser(); }},
      {"restart-server", [&c] { c.restartServer(); }},
      {"stop-server", [&c] { c.stopServer(); }},
      {"check-for-updates-menu", [this] { delegate_->checkForUpdatesMenu(); }},
      {"toggle-recording", [this] { delegate_->toggleRecording(); }},
      // What the notification of a saved recording opens.
      {RecordingControls::kShowVideosAction,
       [this] { delegate_->main().show(RecordingControls::kVideosRoute); }},
      {BuildWatch::kRestartAction, [this] { delegate_->relaunch(); }},
      {"quit", [this] { terminate(); }},
  });
  return handlers;
}

}  // namespace qv::gtk
