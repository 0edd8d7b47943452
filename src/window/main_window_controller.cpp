#include "window/main_window_controller.h"

#include "util/url.h"
#include "window/page_scripts.h"

namespace qv {

MainWindowController::MainWindowController(WindowView& view, const WindowServices& services)
    : view_(view),
      server_(services.server),
      defaults_(services.defaults),
      clock_(services.clock),
      dockIcon_(services.dockIcon),
      bridge_(*this, services.server, services.keychain, services.authenticator) {
  setTitleTint(std::nullopt, true);
  watchNavigation();
  view_.loadHtml(kPlaceholderHtml);
}

MainWindowController::~MainWindowController() { view_.setEvents(nullptr); }

void MainWindowController::watchNavigation() { view_.setEvents(this); }

void MainWindowController::show(const std::string& route) {
  view_.present();
  tasks_.spawn(showTask(route));
}

Task MainWindowController::showTask(std::string route) {
  bool running = co_await awaitCallback<bool>([this](auto done) { server_.launch(done); });
  if (!running) co_return;  // the first show keeps the placeholder
  if (!loaded_) {
    loaded_ = true;
    auto address = firstLoadAddress(server_.base(), route, defaults_.string(kLastRouteKey));
    if (address) view_.loadUri(*address, kLoadTimeoutSeconds);
    co_return;
  }
  if (!route.empty()) this->route(route);
}

void MainWindowController::route(const std::string& route) { view_.evaluate(routeScript(route)); }

void MainWindowController::reload() {
  if (!loaded_) {
    show("");
    return;
  }
  view_.reload();
}

void MainWindowController::rememberRoute() {
  auto uri = view_.currentUri();
  if (!uri || !server_.isOurs(*uri)) return;
  auto url = Url::parse(*uri);
  if (!url || !url->fragment || !startsWith(*url->fragment, "/")) return;
  defaults_.set(kLastRouteKey, "#" + *url->fragment);
}

bool MainWindowController::isShown() const { return view_.isVisible() && !view_.isMinimized(); }

void MainWindowController::pageIsBusy(bool includeFocus, std::function<void(bool)> done) {
  if (!pageShown_) {
    done(false);
    return;
  }
  view_.evaluateBool(busyScript(includeFocus),
                     [done = std::move(done)](std::optional<bool> busy) { done(busy.value_or(false)); });
}

bool MainWindowController::canGoBack() const {
  auto back = view_.backItemUri();
  return back && server_.isOurs(*back);
}

bool MainWindowController::canGoForward() const { return view_.canGoForward(); }

void MainWindowController::goBack() {
  if (canGoBack()) view_.goBack();
}

void MainWindowController::goForward() {
  if (view_.canGoForward()) view_.goForward();
}

void MainWindowController::paintNavArrows() {
  view_.evaluate(navStateScript(canGoBack(), canGoForward()));
}

void MainWindowController::navigationChanged() {
  // The platform reports while it is still changing its state; paint after.
  clock_.after(0, lifetime_.guard([this] { paintNavArrows(); }));
}

void MainWindowController::didFinishLoad() {
  auto uri = view_.currentUri();
  if (!uri || !server_.isOurs(*uri)) return;  // the placeholder, an outside page
  paintNavArrows();
  pageShown_ = true;
}

void MainWindowController::windowWillClose() { rememberRoute(); }

void MainWindowController::messageReceived(const PageMessage& message) { bridge_.receive(message); }

void MainWindowController::save(const std::string&, const std::string&) {
  // The save dialog arrives with downloads; until then page files are not kept.
}

void MainWindowController::requestInstall() {
  if (onInstallRequest) onInstallRequest();
}

void MainWindowController::setAppIcon(const std::string& svg) { dockIcon_.set(svg); }

void MainWindowController::setTitleTint(const std::optional<nlohmann::json>& bar, bool dark) {
  view_.setTitleTint(titleTint(bar, dark), dark);
}

void MainWindowController::evaluateInMainView(const std::string& script) { view_.evaluate(script); }

}  // namespace qv
