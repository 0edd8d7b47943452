#include "window/main_window_controller.h"

#include <filesystem>

#include "util/url.h"
#include "window/page_scripts.h"

namespace qv {

MainWindowController::MainWindowController(WindowView& view, const WindowServices& services)
    : view_(view),
      server_(services.server),
      defaults_(services.defaults),
      clock_(services.clock),
      dockIcon_(services.dockIcon),
      opener_(services.opener),
      updater_(services.updater),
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
    if (!address) {
      // A route that is no address (a damaged stored route, a link's text)
      // would keep the placeholder for good: load the root instead, and
      // forget a stored route so that the next start does not trip on it.
      if (route.empty()) defaults_.remove(kLastRouteKey);
      address = server_.base() + "/";
    }
    view_.loadUri(*address, kLoadTimeoutSeconds);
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
  bool firstPage = !pageShown_;
  pageShown_ = true;

  // An update that was installed after the last quit: say so once. A stored
  // version equal to the running one means the update did not take effect.
  if (auto from = defaults_.string(kUpdatedFromKey)) {
    defaults_.remove(kUpdatedFromKey);
    if (*from != updater_.version()) pendingDone_ = true;
  }
  if (pendingDone_) {
    pendingDone_ = false;
    banner({{"phase", "done"}, {"version", updater_.version()}});
  } else if (updater_.hasReadyUpdate()) {
    banner(updater_.progress("ready", 0, std::nullopt));
  } else if (auto last = updater_.lastProgress(); firstPage && last) {
    banner(*last);
  }
}

void MainWindowController::banner(const nlohmann::json& state) {
  view_.evaluate("window.__qvBanner && window.__qvBanner(" +
                 state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")");
}

void MainWindowController::openExternally(const std::string& uri) {
  if (isHandedToSystem(uri)) opener_.open(uri);
}

void MainWindowController::alert(const std::string& title, const std::string& text) {
  view_.showAlert(title, text, !view_.isVisible());
}

NavigationPolicy MainWindowController::navigationRequested(const NavigationAction& action) {
  auto policy = decideNavigation(server_, action);
  if (policy == NavigationPolicy::CancelAndOpenOutside) openExternally(*action.uri);
  return policy;
}

bool MainWindowController::responseIsDownload(bool isHttp,
                                              const std::optional<std::string>& contentDisposition,
                                              bool canShowMimeType) {
  return qv::responseIsDownload(isHttp, contentDisposition, canShowMimeType);
}

bool MainWindowController::popupRequested(const std::optional<std::string>& uri) {
  if (popupOpensInside(server_, uri)) return true;
  openExternally(*uri);
  return false;
}

bool MainWindowController::mediaCaptureRequested(const std::string& origin) {
  return grantsMediaCapture(server_, origin);
}

void MainWindowController::provisionalLoadFailed(bool cancelled) {
  if (cancelled) return;
  clock_.after(kRetryDelay, lifetime_.guard([this] { tasks_.spawn(retryFirstLoad()); }));
}

Task MainWindowController::retryFirstLoad() {
  // The root, not the route that failed: the server may still be starting.
  bool running = co_await awaitCallback<bool>([this](auto done) { server_.launch(done); });
  if (running) view_.loadUri(server_.base() + "/", kLoadTimeoutSeconds);
}

void MainWindowController::downloadNeedsDestination(
    std::uint64_t id, const std::string& suggestedName,
    std::function<void(std::optional<std::string>)> answer) {
  view_.chooseSaveLocation(
      safeName(suggestedName),
      [this, id, answer = std::move(answer), alive = lifetime_.token()](std::optional<std::string> path) {
        if (path) {
          std::error_code ignored;
          std::filesystem::remove(*path, ignored);  // the download replaces it
          if (!alive.expired()) downloads_[id] = *path;
        }
        answer(path);
      });
}

void MainWindowController::downloadFinished(std::uint64_t id) { downloads_.erase(id); }

void MainWindowController::downloadFailed(std::uint64_t id, const std::string& description) {
  downloads_.erase(id);
  alert("Could not save the file", description);
}

void MainWindowController::windowWillClose() { rememberRoute(); }

void MainWindowController::messageReceived(const PageMessage& message) { bridge_.receive(message); }

void MainWindowController::save(const std::string& name, const std::string& bytes) {
  view_.chooseSaveLocation(safeName(name), lifetime_.guard([this, bytes](std::optional<std::string> path) {
    if (!path) return;
    std::string error = writeFileAtomically(*path, bytes);
    if (!error.empty()) {
      alert("Could not save " + std::filesystem::path(*path).filename().string(), error);
    }
  }));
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
