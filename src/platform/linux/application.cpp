/*
 * Builds the services and the GtkApplication, then runs as either the first instance or a
 * duplicate. The first instance launches on its first activation and treats later ones as a
 * reopen; a duplicate passes its link over the session bus to the "show" action. The delegate
 * makes the launch decisions and calls back for the window, for posting and for exit. On quitting,
 * the delegate hears first, then the main loop ends and the shutdown handler saves the window's
 * frame.
 */
#include "platform/linux/application.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "bridge/shim.h"
#include "platform/linux/update_actions.h"

namespace qv::gtk {
namespace {

// Hands addresses to the desktop's default application for their scheme,
// never through a shell.
class DesktopOpener : public UriOpener {
 public:
  // Returns at once; the launch goes on in the main loop.
  void open(const std::string& uri) override {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
};

// "/home/user/.cache" gives "/home/user/.cache/quorvel".
std::string userDir(const char* base) { return (std::filesystem::path(base) / "quorvel").string(); }

}  // namespace

Application::Application(int argc, char** argv)
    : argv0_(argc > 0 ? argv[0] : "quorvel"), bundle_(locateBundle()) {
  if (argc > 1) link_ = argv[1];
  // Built first because updaterSetup() and the dock icon below both use it.
  defaults_ = std::make_unique<FileDefaults>(
      std::filesystem::path(g_get_user_config_dir()) / "quorvel" / "defaults.json");
  server_ = std::make_unique<Server>(bundle_, env_, runner_);
  updater_ = std::make_unique<Updater>(updaterSetup());
  opener_ = std::make_unique<DesktopOpener>();
  iconPainter_ = std::make_unique<GtkIconPainter>(bundle_.resources + "/quorvel.svg");
  dockIcon_ = std::make_unique<DockIcon>(*defaults_, *iconPainter_);

  auto appId = bundle_.infoString("CFBundleIdentifier");
  // GTK refuses to create an application with an invalid id. Without an id it still runs, but no
  // longer as a single instance.
  if (appId && !g_application_id_is_valid(appId->c_str())) appId.reset();
  if (appId) {
    // The window's class is the application id, as the desktop file's
    // StartupWMClass says, so docks match the window to its launcher.
    g_set_prgname(appId->c_str());
  }
  app_ = gtk_application_new(appId ? appId->c_str() : nullptr, static_cast<GApplicationFlags>(0));

  // The controller is passed as a function, so no window is built until the delegate asks for one.
  delegate_ = std::make_unique<AppDelegate>(
      clock_, *this, *updater_, *dockIcon_,
      [this]() -> MainWindowController& { return mainController(); },
      bundle_.executable);

  // A duplicate hands its link to the running instance by activating this
  // action over the session bus.
  GSimpleAction* show = g_simple_action_new("show", G_VARIANT_TYPE_STRING);
  g_signal_connect(show, "activate", G_CALLBACK(show_action_cb), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show));
  g_object_unref(show);
  addUpdateActions(G_ACTION_MAP(app_), *delegate_, updater_->enabled());
  g_signal_connect_after(app_, "startup", G_CALLBACK(startup_cb), this);
  g_signal_connect(app_, "activate", G_CALLBACK(activate_cb), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(shutdown_cb), this);
}

// Releases users before what they use: the delegate, the controller, the window, then the
// application. The resets are explicit because members would otherwise be destroyed only after
// this body, when app_ has been released.
Application::~Application() {
  delegate_.reset();
  controller_.reset();
  window_.reset();
  if (app_) g_object_unref(app_);
}

int Application::run() {
  // Without a session bus GApplication registers as a first instance.
  GError* error = nullptr;
  // Registering before the run shows whether another instance owns the id. In a first instance
  // this also emits "startup", so the handlers have to be connected by now.
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    g_clear_error(&error);
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) return runDuplicate();

  delegate_->willFinishLaunching(false);
  // GLib delivers these signals from the main loop, so terminate() runs as ordinary code and not
  // inside a signal handler.
  g_unix_signal_add(SIGTERM, quit_signal_cb, this);
  g_unix_signal_add(SIGINT, quit_signal_cb, this);
  // Only the program name: links are handled by the delegate, not as files.
  char* args[] = {argv0_.data(), nullptr};
  return g_application_run(G_APPLICATION(app_), 1, args);
}

// Timers and D-Bus calls need a running main loop, and this path skips g_application_run(). The
// delegate can end the process from inside the loop through exitNow().
int Application::runDuplicate() {
  duplicateLoop_ = g_main_loop_new(nullptr, FALSE);
  delegate_->willFinishLaunching(true);
  if (link_) delegate_->forwardURL(link_);
  g_main_loop_run(duplicateLoop_);
  g_main_loop_unref(duplicateLoop_);
  return 0;
}

// The setup carries plain pointers to members, so those must outlive the updater, and defaults_
// must exist before the call.
Updater::Setup Application::updaterSetup() {
  Updater::Setup setup;
  setup.info = bundle_.info;
  setup.bundle = bundle_.path;
  setup.staging = Updater::stagingIn(g_get_user_cache_dir());
  setup.transport = &transport_;
  setup.host = &installHost_;
  setup.defaults = defaults_.get();
  setup.post = postToMainLoop;
  setup.swapTool = std::filesystem::path(bundle_.path) / "Contents" / "bin" / "quorvel-swap";
  return setup;
}

// Creates the window before the controller, which is built on a reference to it. Later calls
// return the same pair.
MainWindowController& Application::mainController() {
  if (!controller_) {
    WebSetup setup{userDir(g_get_user_data_dir()), userDir(g_get_user_cache_dir()),
                   bundle_.path + "/Contents/lib/web-extensions", kShimScript};
    window_ = std::make_unique<GtkMainWindow>(app_, setup, *defaults_, clock_);
    g_signal_connect(window_->window(), "notify::is-active", G_CALLBACK(active_window_cb), this);
    WindowServices services{*server_,    *defaults_, clock_,   keychain_,
                            authenticator_, *dockIcon_, *opener_, *updater_};
    controller_ = std::make_unique<MainWindowController>(*window_, services);
  }
  return *controller_;
}

void Application::startup_cb(GApplication* app, gpointer) {
  // After GTK's own start-up, which derives the class from the program name.
  if (const char* id = g_application_get_application_id(app)) gdk_set_program_class(id);
}

void Application::activate_cb(GApplication* app, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (!self->launched_) {
    // Set before any other work, so an activation that arrives during the launch counts as a
    // reopen.
    self->launched_ = true;
    // The window may be hidden for a long time; the application stays.
    g_application_hold(app);
    // The link comes first, so the delegate already has it when launching finishes.
    if (self->link_) self->delegate_->handleURL(self->link_);
    self->delegate_->didFinishLaunching();
    return;
  }
  self->delegate_->shouldHandleReopen();
}

void Application::shutdown_cb(GApplication*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  // The window is still alive here, because the destructor runs after the main loop; it is null if
  // none was built.
  if (self->window_) self->window_->saveFrame();
}

void Application::show_action_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<Application*>(data);
  // The action was declared with a string parameter, so the variant is a string.
  self->delegate_->showNote(g_variant_get_string(parameter, nullptr));
}

void Application::active_window_cb(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  // The property also changes when the window loses focus; only gaining it is reported.
  if (gtk_window_is_active(GTK_WINDOW(window))) self->delegate_->didBecomeActive();
}

gboolean Application::quit_signal_cb(gpointer data) {
  static_cast<Application*>(data)->terminate();
  // Keeps the source installed, so a second signal is handled the same way and doesn't fall back
  // to the system's default action.
  return G_SOURCE_CONTINUE;
}

void Application::postShow(const std::string& link) {
  // In a duplicate, GApplication sends the activation to the first instance; in the first instance
  // it runs locally. The call takes over the new variant's floating reference.
  g_action_group_activate_action(G_ACTION_GROUP(app_), "show", g_variant_new_string(link.c_str()));
}

void Application::exitNow(int status) {
  // The hand-over is a D-Bus message: make sure it has left before going.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  // Ends the process without running destructors or exit handlers.
  std::_Exit(status);
}

void Application::spawnDetached(const std::vector<std::string>& argv) {
  // The pointers borrow the strings in `argv`, which only have to last for the call. GLib looks
  // for no program on PATH here, so the first element has to be a path, and it reaps the child
  // itself.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

void Application::terminate() {
  delegate_->willTerminate();
  // Ends the main loop despite the hold taken at launch.
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace qv::gtk
