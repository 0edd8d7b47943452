// Drives the real main window controller and WebKitGTK view against the
// stand-in server and prints what the page answered, as one JSON line. The
// end-to-end harness runs it under Xvfb; the argument is the bundle folder.

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "bridge/shim.h"
#include "platform/linux/glib/glib_clock.h"
#include "platform/linux/dock/gtk_icon_painter.h"
#include "platform/linux/modules/icon_module.h"
#include "platform/linux/window/gtk_main_window.h"
#include "platform/linux/app/linux_env.h"
#include "platform/linux/keychain/polkit_authenticator.h"
#include "platform/linux/keychain/secret_keychain.h"
#include "platform/linux/glib/subprocess_runner.h"
#include "window/main_window_controller.h"

namespace {

using namespace qv;

// Holds everything one run needs, together with the coroutine that puts the page into one state
// after another and asks each time whether it counts as busy. The main function fills in the
// bundle and the server, the activate handler builds the window and controller and spawns the
// coroutine, and the coroutine quits the application after printing. Member order matters: later
// members are built from earlier ones, and destruction runs in reverse, so the tasks go first.
struct Probe {
  posix::LinuxEnv env;
  Bundle bundle;
  glib::GlibClock clock;
  glib::SubprocessRunner runner;
  MemoryDefaults defaults;
  secret::SecretKeychain keychain;
  polkit::PolkitAuthenticator authenticator;
  gtk::IconModule icons{""};  // no module: the probe draws no SVG icon
  gtk::GtkIconPainter painter{"", icons};
  DockIcon dockIcon{defaults, painter};
  struct : UriOpener {
    void open(const std::string&) override {}
  } opener;
  std::unique_ptr<Server> server;
  std::unique_ptr<gtk::GtkMainWindow> window;
  std::unique_ptr<MainWindowController> controller;
  nlohmann::json answers = nlohmann::json::object();
  TaskGroup tasks;

  Task<bool> busy(bool includeFocus) { return controller->pageIsBusy(includeFocus); }

  // Hands the script over at once and returns the wait; a caller that doesn't co_await it asks its
  // next question without the pause.
  auto pageScript(const std::string& script) {
    // The page needs a moment to apply a change before it is asked again.
    window->evaluate(script);
    return sleepFor(clock, 0.2);
  }

  Task<> run(GApplication* app) {
    // Asked before show, so this answer covers a controller that has not been told to load a page.
    answers["beforeServerPage"] = co_await busy(false);
    controller->show("");
    // Polls for at most 300 x 0.05 = 15 s. Running out is not an error here: the next line reports
    // pageShown as false and the questions go on.
    for (int i = 0; i < 300 && !controller->pageShown(); ++i) co_await sleepFor(clock, 0.05);
    answers["pageShown"] = controller->pageShown();
    answers["clean"] = co_await busy(false);
    co_await pageScript("document.getElementById('toggle-dirty').click()");
    answers["dirty"] = co_await busy(false);
    // The second click undoes the first, so that the dialog answers below do not come from the
    // dirty state.
    co_await pageScript("document.getElementById('toggle-dirty').click()");
    // appendChild returns the new dialog, which is why show() can be called on its result.
    co_await pageScript("document.body.appendChild(document.createElement('dialog')).show()");
    answers["dialogWithoutFocus"] = co_await busy(false);
    answers["dialogWithFocus"] = co_await busy(true);
    std::printf("%s\n", answers.dump().c_str());
    // Flushed before quitting, so the line is out even if tearing down the window goes wrong.
    std::fflush(stdout);
    g_application_quit(app);
  }
};

void activate_cb(GApplication* app, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  // Keeps the application running while the coroutine works, whatever windows it knows of;
  // g_application_quit ends the loop despite the hold.
  g_application_hold(app);
  gtk::WebSetup setup{g_get_user_data_dir(), g_get_user_cache_dir(),
                        probe->bundle.path + "/Contents/lib/web-extensions", kShimScript};
  probe->window = std::make_unique<gtk::GtkMainWindow>(GTK_APPLICATION(app), setup,
                                                         probe->defaults, probe->clock);
  // Dereferences the server, so main must have created it before the application runs.
  WindowServices services{*probe->server,   probe->defaults,      probe->clock, probe->keychain,
                          probe->authenticator, probe->dockIcon, probe->opener};
  probe->controller = std::make_unique<MainWindowController>(*probe->window, services);
  // Both targets belong to the controller, so main has to clear them before it destroys the
  // controller.
  probe->window->setPageTargets(&probe->controller->bridge(), &probe->controller->saves());
  probe->tasks.spawn(probe->run(app));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webview_probe BUNDLE\n");
    return 2;
  }
  Probe probe;
  probe.bundle.path = argv[1];
  probe.bundle.resources = std::string(argv[1]) + "/Contents/Resources";
  probe.server = std::make_unique<Server>(probe.bundle, probe.env, probe.runner);

  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate_cb), &probe);
  // The bundle path is held back: GApplication would take it for a file to open, which this
  // application is not set up to do.
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  // The window is still null if activation never ran. After this the controller goes before the
  // window it was built on.
  if (probe.window) probe.window->setPageTargets(nullptr, nullptr);
  probe.controller.reset();
  probe.window.reset();
  g_object_unref(app);
  return status;
}
