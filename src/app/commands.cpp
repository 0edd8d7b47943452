/*
 * Turns each application command into calls on the window controller, the page zoom, the server or
 * the opener. Window and zoom commands are direct calls, while opening the browser and running the
 * server script are coroutines held in tasks_, which go on when their callback answers. Restart
 * and stop each keep a flag raised from the request to the result.
 */
#include "app/commands.h"

#include <algorithm>

#include "app/app_delegate.h"
#include "util/url.h"

namespace qv {

double zoomedIn(double current) {
  return std::min(Commands::kMaxZoom, current + Commands::kZoomStep);
}

// Clamped after the step like zoomedIn: 0.55 less 0.1 is 0.45, which becomes 0.5.
double zoomedOut(double current) {
  return std::max(Commands::kMinZoom, current - Commands::kZoomStep);
}

Commands::Commands(MainAccess main, Server& server, UriOpener& opener, PageZoom& zoom)
    : main_(std::move(main)), server_(server), opener_(opener), zoom_(zoom) {}

void Commands::openVault() { main_().show(""); }

void Commands::newLogin() { main_().show(AppDelegate::kNewLoginRoute); }

void Commands::openSettings() {
  auto& main = main_();
  main.show("");
  main.evaluateInMainView(kSettingsScript);
}

void Commands::reloadPage() { main_().reload(); }

void Commands::toggleSidebar() { main_().evaluateInMainView(kToggleSidebarScript); }

void Commands::goBack() { main_().goBack(); }

void Commands::goForward() { main_().goForward(); }

void Commands::zoomReset() { zoom_.setLevel(1.0); }

void Commands::zoomIn() { zoom_.setLevel(zoomedIn(zoom_.level())); }

void Commands::zoomOut() { zoom_.setLevel(zoomedOut(zoom_.level())); }

void Commands::openInBrowser() { tasks_.spawn(openInBrowserTask()); }

Task<> Commands::openInBrowserTask() {
  bool running = co_await awaitCallback<bool>([this](auto done) { server_.launch(done); });
  if (!running) co_return;
  // The browser opens the route the window shows; any other page gives the
  // server's root.
  std::string address = server_.base() + "/";
  // Only a page of our own server lends its fragment to the address.
  if (auto current = main_().currentUri(); current && server_.isOurs(*current)) {
    auto url = Url::parse(*current);
    if (url && url->fragment) address += "#" + *url->fragment;
  }
  if (Url::parse(address)) opener_.open(address);
}

void Commands::restartServer() {
  // Joins a running restart: its reload is this request's answer too.
  if (restartRunning_) return;
  setRunning(restartRunning_, true);
  tasks_.spawn(serverTask({"--restart", "--no-open"}, true));
}

void Commands::stopServer() {
  if (stopRunning_) return;  // joins the running stop
  setRunning(stopRunning_, true);
  tasks_.spawn(serverTask({"--stop"}, false));
}

Task<> Commands::serverTask(std::vector<std::string> args, bool restart) {
  // `args` lives in the coroutine's frame, so the reference stays valid until the callback resumes
  // it.
  bool ok = co_await awaitCallback<bool>([this, &args](auto done) { server_.run(args, done); });
  // Cleared on failure too, or later requests would join a run that has ended.
  setRunning(restart ? restartRunning_ : stopRunning_, false);
  // The page reloads from the fresh server; before the first load, this is
  // the first show.
  if (restart && ok) main_().reload();
}

// Listeners hear only a change of the combined state: a stop that begins during a restart leaves
// working() true and calls nothing.
void Commands::setRunning(bool& flag, bool running) {
  bool was = working();
  flag = running;
  if (was != working() && onWorkingChanged) onWorkingChanged();
}

}  // namespace qv
