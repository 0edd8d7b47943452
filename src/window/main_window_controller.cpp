#include "window/main_window_controller.h"

#include <filesystem>

#include "util/log.h"
#include "util/translate.h"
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
      bridge_(*this, services.server, services.keychain, services.authenticator),
      saves_(view, [this](const std::string& title, const std::string& text) { alert(title, text); }) {
  watchNavigation();
  // The placeholder starts the web process, the longest wait of a start:
  // first, before the title bar's tint restyles the window.
  view_.loadHtml(kPlaceholderHtml);
  bool dark = looksDark(services.scheme);
  pendingTint_ = Tint{titleTint(std::nullopt, dark), dark};
  applyTitleTint();
}

MainWindowController::~MainWindowController() { view_.setEvents(nullptr); }

void MainWindowController::watchNavigation() { view_.setEvents(this); }

void MainWindowController::show(const std::string& route) {
  // The user asks for the page: a page given up after crashes is tried again.
  crashStreak_ = 0;
  gaveUpPage_ = false;
  // The launch script starts first (on the first show it has usually been
  // running since the program's start) and runs while the window is
  // realised and drawn.
  tasks_.spawn(showTask(route));
  view_.present();
}

void MainWindowController::loadHidden() { tasks_.spawn(showTask("")); }

Task<> MainWindowController::showTask(std::string route) {
  bool running = co_await awaitCallback<bool>([this](auto done) { server_.launch(done); });
  if (!running) {
    // The first show keeps the placeholder. A launch script may refuse a
    // port that another user holds: say why, as a successful launch would.
    if (!loaded_) {
      auto holder = server_.portHolder();
      if (holder.kind == Server::PortHolder::anotherUser) refuseServer(holder);
    }
    co_return;
  }
  if (!loaded_) {
    logStartStep("launch script done");
    if (!mayLoadServer()) co_return;  // the next show asks again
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

bool MainWindowController::mayLoadServer() {
  auto holder = server_.portHolder();
  if (Server::mayLoad(holder)) return true;
  refuseServer(holder);
  return false;
}

void MainWindowController::refuseServer(const Server::PortHolder& holder) {
  logError("The server's port is not ours: the page is not loaded",
           {{"SERVER", server_.base()}, {"HOLDER_UID", std::to_string(holder.uid)}});
  alert(tr(Server::kNotOursTitle), server_.notOursText(holder));
}

void MainWindowController::route(const std::string& route) { view_.evaluate(routeScript(route)); }

void MainWindowController::reload() {
  crashStreak_ = 0;
  gaveUpPage_ = false;
  if (!loaded_) {
    show("");
    return;
  }
  // After Restart Server, the port may have changed hands.
  if (mayLoadServer()) view_.reload();
}

void MainWindowController::rememberRoute() {
  // WebKit forgets the address once the web process has gone (a log-out
  // ends it together with the program): the last one it showed stands in.
  auto uri = view_.currentUri();
  if (!uri) uri = lastUri_;
  if (!uri || !server_.isOurs(*uri)) return;
  auto url = Url::split(*uri);
  if (!url || !url->fragment || !startsWith(*url->fragment, "/")) return;
  std::string route = "#" + *url->fragment;
  if (defaults_.string(kLastRouteKey) == route) return;  // every write rewrites the file
  defaults_.set(kLastRouteKey, route);
}

bool MainWindowController::isShown() const { return view_.isVisible() && !view_.isMinimized(); }

struct MainWindowController::BusyQuestion {
  std::function<void(PageAnswer)> done;  // cleared once answered
  Clock::TimerId timer = 0;
};

void MainWindowController::askPage(bool includeFocus, std::function<void(PageAnswer)> done) {
  if (!pageShown_ || webProcessGone_) {
    done(PageAnswer::gone);
    return;
  }
  // A web process that WebKit finds unresponsive may answer later: it is
  // not asked, and says nothing either way.
  if (!view_.webProcessResponsive()) {
    done(PageAnswer::none);
    return;
  }
  auto question = std::make_shared<BusyQuestion>();
  question->done = std::move(done);
  busyQuestions_.push_back(question);
  question->timer = clock_.after(
      kBusyAnswerTimeout, lifetime_.guard([this, question] { answerBusy(question, PageAnswer::none); }));
  view_.evaluateBool(busyScript(includeFocus),
                     lifetime_.guard([this, question](std::optional<bool> busy) {
                       answerBusy(question, !busy ? PageAnswer::none
                                            : *busy ? PageAnswer::busy
                                                    : PageAnswer::idle);
                     }));
}

Task<MainWindowController::PageAnswer> MainWindowController::askPage(bool includeFocus) {
  co_return co_await awaitCallback<PageAnswer>(
      [this, includeFocus](auto done) { askPage(includeFocus, std::move(done)); });
}

Task<bool> MainWindowController::pageIsBusy(bool includeFocus) {
  // A page that cannot answer holds nothing that a quit could wait for.
  co_return co_await askPage(includeFocus) == PageAnswer::busy;
}

void MainWindowController::answerBusy(const std::shared_ptr<BusyQuestion>& question, PageAnswer answer) {
  if (!question->done) return;  // answered already: by the page, the time-out or a crash
  auto done = std::move(question->done);
  question->done = nullptr;
  clock_.cancel(question->timer);
  std::erase(busyQuestions_, question);
  done(answer);
}

void MainWindowController::answerEveryBusyQuestion(PageAnswer answer) {
  auto pending = busyQuestions_;
  for (const auto& question : pending) answerBusy(question, answer);
}

void MainWindowController::webProcessUnresponsive() { answerEveryBusyQuestion(PageAnswer::none); }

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
  if (auto uri = view_.currentUri()) lastUri_ = uri;
  // The platform reports while it is still changing its state; paint after.
  clock_.whenIdle(lifetime_.guard([this] { paintNavArrows(); }));
  // The route is kept as it changes, not only when the window closes or the
  // application quits: a crash, a kill or a log-out that takes the web
  // process first must not lose it.
  if (!routeSave_) {
    routeSave_ = clock_.after(kRouteSaveDelay, lifetime_.guard([this] {
                                routeSave_.reset();
                                rememberRoute();
                              }));
  }
}

void MainWindowController::didFinishLoad() {
  webProcessGone_ = false;
  auto uri = view_.currentUri();
  if (uri) lastUri_ = uri;
  // The document that finished: the placeholder replaced by the first page
  // before it finished reports its end with the first page's address.
  auto document = view_.documentUri();
  if (!document) document = uri;
  if (!document || !server_.isOurs(*document)) {  // the placeholder, an outside page
    setVaultPage(false);
    return;
  }
  setVaultPage(true);
  paintNavArrows();
  bool firstPage = !pageShown_;
  pageShown_ = true;
  if (firstPage) logStartStep("first page loaded");

  if (updates_) updates_->pageLoaded(firstPage);
  if (auto then = firstPage ? std::exchange(firstPageLoaded_, nullptr) : nullptr) then();
}

void MainWindowController::whenFirstPageLoaded(std::function<void()> then) {
  if (pageShown_) return then();
  firstPageLoaded_ = std::move(then);
}

void MainWindowController::setVaultPage(bool shown) {
  if (shown == vaultPage_) return;
  vaultPage_ = shown;
  if (vaultPageListener_) vaultPageListener_(shown);
}

void MainWindowController::tellSession(const std::string& event, std::function<void()> answered) {
  if (!vaultPage_) {
    answered();  // no page, no vault to lock
    return;
  }
  view_.callAsync(sessionEventScript(event), std::move(answered));
}

void MainWindowController::banner(const UpdateBanner& state) {
  if (!pageShown_) return;  // no page to draw it yet
  view_.evaluate(bannerScript(state));
}

void MainWindowController::loadRememberedRoute() {
  if (!mayLoadServer()) return;
  loaded_ = true;
  // An address that does not parse leaves the page as it is.
  auto address = firstLoadAddress(server_.base(), "", defaults_.string(kLastRouteKey));
  if (address) view_.loadUri(*address, kLoadTimeoutSeconds);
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

bool MainWindowController::mediaCaptureRequested(const std::string& origin, bool foreignFrameLoaded) {
  return !foreignFrameLoaded && grantsMediaCapture(server_, origin);
}

bool MainWindowController::isForeignFrame(const std::string& uri) { return !frameIsServers(server_, uri); }

void MainWindowController::provisionalLoadFailed(bool cancelled) {
  if (cancelled) return;
  logWarning("The page did not load: the server may have gone away; launching it again",
             {{"SERVER", server_.base()}});
  clock_.after(kRetryDelay, lifetime_.guard([this] { tasks_.spawn(retryFirstLoad()); }));
}

void MainWindowController::webProcessTerminated(bool mainView, std::function<void()> reloadView) {
  // The page that was asked is gone, and its unsaved work with it; until a
  // new page has loaded there is nobody to ask.
  if (mainView) {
    webProcessGone_ = true;
    answerEveryBusyQuestion(PageAnswer::gone);
    setVaultPage(false);  // the vault went with the page
  }
  if (gaveUpPage_) return;  // the notice itself may not get a working web process
  double now = clock_.now();
  // Pop-ups share the main view's web process: one crash reports once for
  // each of them. A report after one of our reloads is always a new crash,
  // however soon it comes: a web process that dies as it starts may end
  // within milliseconds of each reload.
  bool sameCrash =
      lastCrash_ && crashStreak_ > 0 && !reloadedSinceCrash_ && now - *lastCrash_ < kSameCrash;
  bool repeated = lastCrash_ && now - *lastCrash_ < kCrashWindow;
  if (!sameCrash) crashStreak_ = repeated ? crashStreak_ + 1 : 1;
  lastCrash_ = now;
  reloadedSinceCrash_ = false;
  if (crashStreak_ > kCrashReloads) {
    // A web process that dies as soon as it starts would be restarted for
    // ever; show why the page is gone instead.
    if (mainView) {
      logError("The web process keeps ending; the page is stopped", {{"CRASHES", std::to_string(crashStreak_)}});
      gaveUpPage_ = true;
      loaded_ = false;  // the next show or reload loads the page afresh
      view_.loadHtml(kStoppedHtml);
    }
    return;
  }
  // Never from inside WebKit's own report of the crash: reloading there, for
  // a process that dies at once, ends in WebKit's fatal error.
  auto reload = lifetime_.guard([this, reloadView = std::move(reloadView)] {
    reloadedSinceCrash_ = true;
    reloadView();
  });
  if (crashStreak_ == 1) {
    clock_.whenIdle(std::move(reload));
  } else {
    clock_.after(static_cast<double>(1 << (crashStreak_ - 2)), std::move(reload));
  }
}

Task<> MainWindowController::retryFirstLoad() {
  // The root, not the route that failed: the server may still be starting.
  bool running = co_await awaitCallback<bool>([this](auto done) { server_.launch(done); });
  if (running) {
    if (mayLoadServer()) view_.loadUri(server_.base() + "/", kLoadTimeoutSeconds);
  } else {
    logError("The server could not be launched again", {{"SERVER", server_.base()}});
  }
}

void MainWindowController::windowWillClose() {
  rememberRoute();
  if (updates_) updates_->windowClosed();
}

void MainWindowController::save(const std::string& name, const std::string& bytes) { saves_.save(name, bytes); }

void MainWindowController::requestInstall() {
  if (updates_) updates_->installRequested();
}

void MainWindowController::setAppIcon(const std::string& svg) {
  bool scheduled = pendingIcon_.has_value();
  pendingIcon_ = svg;
  if (!scheduled) clock_.whenIdle(lifetime_.guard([this] { applyAppIcon(); }));
}

void MainWindowController::applyAppIcon() {
  if (!pendingIcon_) return;
  std::string svg = std::move(*pendingIcon_);
  pendingIcon_.reset();
  dockIcon_.set(svg);
}

void MainWindowController::followDesktopScheme(ColorScheme scheme) {
  if (pageTinted_) return;
  // Applied at once, not when idle as the page's bursts are: the desktop
  // answers rarely, and its first answer may come just before the window's
  // first frame.
  bool dark = looksDark(scheme);
  pendingTint_ = Tint{titleTint(std::nullopt, dark), dark};
  applyTitleTint();
}

void MainWindowController::setTitleTint(const std::optional<nlohmann::json>& bar, bool dark) {
  pageTinted_ = true;
  bool scheduled = pendingTint_.has_value();
  pendingTint_ = Tint{titleTint(bar, dark), dark};
  if (!scheduled) clock_.whenIdle(lifetime_.guard([this] { applyTitleTint(); }));
}

void MainWindowController::applyTitleTint() {
  if (!pendingTint_) return;
  Tint tint = *pendingTint_;
  pendingTint_.reset();
  if (shownTint_ == tint) return;
  shownTint_ = tint;
  view_.setTitleTint(tint.colour, tint.dark);
}

void MainWindowController::evaluateInMainView(const std::string& script) { view_.evaluate(script); }

}  // namespace qv
