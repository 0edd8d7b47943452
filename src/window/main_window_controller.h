#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/desktop_bridge.h"
#include "dock/dock_icon.h"
#include "keychain/vault_keychain.h"
#include "server/server.h"
#include "window/page_scripts.h"
#include "window/save_queue.h"
#include "window/uri_opener.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/lifetime.h"
#include "util/task.h"
#include "window/window_view.h"

namespace qv {

// The services the main window controller works with.
struct WindowServices {
  Server& server;
  Defaults& defaults;
  Clock& clock;
  VaultKeychain& keychain;
  Authenticator& authenticator;
  DockIcon& dockIcon;
  UriOpener& opener;
  // The desktop's preference when the window is made.
  ColorScheme scheme = ColorScheme::noPreference;
};

// What the window tells the update experience about its page (the
// application's update flow listens).
class WindowUpdateListener {
 public:
  virtual ~WindowUpdateListener() = default;
  // A server page finished loading; `firstPage`: the window's first one.
  virtual void pageLoaded(bool firstPage) = 0;
  // The window was closed (it only hides) and its route remembered.
  virtual void windowClosed() = 0;
  // The page's "Update now".
  virtual void installRequested() = 0;
};

// The one main window and the web view that shows the server's interface:
// loading and routing, the remembered route, the page's messages, and the
// questions other parts ask of the page. Runs on the main thread only.
class MainWindowController : public WindowEvents, public BridgeTarget {
 public:
  static constexpr const char* kLastRouteKey = "lastRoute";
  static constexpr double kLoadTimeoutSeconds = 60;
  static constexpr double kRetryDelay = 1.5;
  // A page that has not answered the busy question by then has given no
  // answer (PageAnswer::none): a page stuck in a script must not hold back a
  // quit, nor be reloaded by an installation.
  static constexpr double kBusyAnswerTimeout = 3;

  // What the page said about unsaved work. `none`: it did not answer (no
  // answer within kBusyAnswerTimeout, a web process WebKit reports
  // unresponsive, a script that failed). `gone`: there is no page to lose
  // work in (no server page shown yet, or its web process ended).
  enum class PageAnswer { idle, busy, none, gone };
  // The route is stored this long after the page's address stops changing,
  // so that a crash or a kill keeps the last one without a write per step.
  static constexpr double kRouteSaveDelay = 1;
  // Web process crashes less than this apart count as one run of crashes;
  // its reloads wait 1, 2, 4... seconds, and after kCrashReloads of them
  // the page is given up until the user shows or reloads it again.
  static constexpr double kCrashWindow = 30;
  static constexpr int kCrashReloads = 4;
  // Reports this close together, with no reload of ours in between, are one
  // crash seen by several views (pop-ups share the main view's web process).
  static constexpr double kSameCrash = 0.1;

  MainWindowController(WindowView& view, const WindowServices& services);
  ~MainWindowController() override;

  // Brings the window forward at once; once the server runs, loads the
  // interface (first time) or moves the page to `route` (later).
  void show(const std::string& route);
  // Loads the interface as the first show does, once the server runs, and
  // leaves the window hidden: a start behind the tray.
  void loadHidden();
  // The desktop's light or dark preference changed: the window's default
  // tint (and with it the page's prefers-color-scheme) follows it until the
  // page tints the window itself, whose choice then holds.
  void followDesktopScheme(ColorScheme scheme);
  // Changes the page's hash without reloading.
  void route(const std::string& route);
  // Reloads the page, or does the first load if none happened yet.
  void reload();
  // Loads the remembered route afresh, as a first load does (after an update
  // was installed in place). A route that makes no address leaves the page.
  void loadRememberedRoute();
  // Stores the current route of a server page under lastRoute (the last
  // address shown when WebKit no longer reports one).
  void rememberRoute();
  bool isShown() const;
  // Asks the page whether it holds unsaved work (and, with includeFocus, an
  // open dialog or a focused text area). Always answers, within
  // kBusyAnswerTimeout.
  void askPage(bool includeFocus, std::function<void(PageAnswer)> done);
  // The same question as a task's step: `auto answer = co_await askPage(…)`.
  Task<PageAnswer> askPage(bool includeFocus);
  // askPage() as the quit sees it: only an answer "busy" is busy.
  Task<bool> pageIsBusy(bool includeFocus);

  bool canGoBack() const;
  bool canGoForward() const;
  void goBack();
  void goForward();
  void paintNavArrows();
  // The address the main web view shows, if any.
  std::optional<std::string> currentUri() const { return view_.currentUri(); }

  // Opens an address in the user's own application when its scheme is one
  // that the desktop handles; does nothing otherwise.
  void openExternally(const std::string& uri);
  // Shows an alert on the visible window, or on its own when it is hidden.
  void alert(const std::string& title, const std::string& text) override;
  // Shows an update banner state in the page; nothing before the first
  // server page has been shown.
  void banner(const UpdateBanner& state);
  // Who hears of loaded pages, the closed window and "Update now"; null:
  // nobody. Called only from the page's and the window's events.
  void setUpdateListener(WindowUpdateListener* listener) { updates_ = listener; }

  // Tells the page of a session event through its __qvSessionEvent;
  // `answered` runs once the page's handler has returned and a promise it
  // returned has settled, at once when no server page is shown.
  void tellSession(const std::string& event, std::function<void()> answered);
  // Hears whether a server page is shown (one that may hold an unlocked
  // vault), on each change; null: nobody.
  void setVaultPageListener(std::function<void(bool)> listener) {
    vaultPageListener_ = std::move(listener);
  }

  // Runs `then` once, when the first server page has finished loading (at
  // once when it has): what the program prepares for later waits for it.
  void whenFirstPageLoaded(std::function<void()> then);

  bool loaded() const { return loaded_; }
  bool pageShown() const { return pageShown_; }
  // The page's messages and the view's downloads go to these directly; the
  // application hands them to the window.
  DesktopBridge& bridge() { return bridge_; }
  SaveQueue& saves() { return saves_; }

  // WindowEvents
  void navigationChanged() override;
  void didFinishLoad() override;
  void windowWillClose() override;
  NavigationPolicy navigationRequested(const NavigationAction& action) override;
  bool responseIsDownload(bool isHttp, const std::optional<std::string>& contentDisposition,
                          bool canShowMimeType) override;
  bool popupRequested(const std::optional<std::string>& uri) override;
  bool mediaCaptureRequested(const std::string& origin, bool foreignFrameLoaded) override;
  bool isForeignFrame(const std::string& uri) override;
  void provisionalLoadFailed(bool cancelled) override;
  void webProcessTerminated(bool mainView, std::function<void()> reloadView) override;
  void webProcessUnresponsive() override;

  // BridgeTarget
  void save(const std::string& name, const std::string& bytes) override;
  void requestInstall() override;
  void setAppIcon(const std::string& svg) override;
  void setTitleTint(const std::optional<nlohmann::json>& bar, bool dark) override;
  void evaluateInMainView(const std::string& script) override;

 private:
  Task<> showTask(std::string route);
  // Whether the server's port is ours (or free) so that its page may be
  // loaded; otherwise refuses it.
  bool mayLoadServer();
  // Logs and tells the user why nothing of the server is loaded.
  void refuseServer(const Server::PortHolder& holder);
  struct BusyQuestion;
  void answerBusy(const std::shared_ptr<BusyQuestion>& question, PageAnswer answer);
  void answerEveryBusyQuestion(PageAnswer answer);
  Task<> retryFirstLoad();
  void watchNavigation();
  void applyTitleTint();
  void applyAppIcon();
  void setVaultPage(bool shown);

  struct Tint {
    Rgba colour;
    bool dark = true;
    bool operator==(const Tint&) const = default;
  };

  WindowView& view_;
  Server& server_;
  Defaults& defaults_;
  Clock& clock_;
  DockIcon& dockIcon_;
  UriOpener& opener_;
  WindowUpdateListener* updates_ = nullptr;
  DesktopBridge bridge_;
  SaveQueue saves_;
  bool loaded_ = false;
  bool pageShown_ = false;
  bool vaultPage_ = false;  // a server page is shown and its web process runs
  std::function<void(bool)> vaultPageListener_;
  std::function<void()> firstPageLoaded_;
  // Busy questions that the page has not answered yet.
  std::vector<std::shared_ptr<BusyQuestion>> busyQuestions_;
  std::optional<Clock::TimerId> routeSave_;
  // The main view's web process ended and no page has loaded since.
  bool webProcessGone_ = false;
  // The last address the main view reported.
  std::optional<std::string> lastUri_;
  // The page's theme and icon messages can come in bursts: only the latest
  // one is applied, when the main loop is idle.
  std::optional<Tint> shownTint_;
  std::optional<Tint> pendingTint_;
  // The page has sent a tint of its own: the desktop's preference no longer
  // decides.
  bool pageTinted_ = false;
  std::optional<std::string> pendingIcon_;
  int crashStreak_ = 0;
  std::optional<double> lastCrash_;
  bool reloadedSinceCrash_ = false;
  bool gaveUpPage_ = false;
  Lifetime lifetime_;
  TaskGroup tasks_;  // last member: its tasks end before the fields they use
};

}  // namespace qv
