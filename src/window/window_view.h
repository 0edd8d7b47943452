#pragma once

#include <functional>
#include <optional>
#include <string>

#include "window/navigation_policy.h"
#include "window/title_tint.h"

namespace qv {

// What the native window and its web view tell the controller.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // The web view's back/forward state or address changed.
  virtual void navigationChanged() = 0;
  // A navigation of the main web view finished.
  virtual void didFinishLoad() = 0;
  // The user closed the window; it has been hidden, not destroyed.
  virtual void windowWillClose() = 0;

  // Policy for the main web view and its pop-ups. An outside address that
  // is cancelled has already been handed to the user's own applications.
  virtual NavigationPolicy navigationRequested(const NavigationAction& action) = 0;
  virtual bool responseIsDownload(bool isHttp, const std::optional<std::string>& contentDisposition,
                                  bool canShowMimeType) = 0;
  virtual bool popupRequested(const std::optional<std::string>& uri) = 0;
  // Camera or microphone for a page, when a frame of another origin may
  // have asked (WebKitGTK does not say which frame did).
  virtual bool mediaCaptureRequested(const std::string& origin, bool foreignFrameLoaded) = 0;
  // Whether a frame's document is of another origin than the server's.
  virtual bool isForeignFrame(const std::string& uri) = 0;

  // The first stage of a main web view load failed; `cancelled` when a newer
  // load or a policy decision stopped it.
  virtual void provisionalLoadFailed(bool cancelled) = 0;
  // The web process of a web view (the main one or a pop-up) ended.
  // `reloadView` reloads that view; it does nothing once the view is gone.
  virtual void webProcessTerminated(bool mainView, std::function<void()> reloadView) = 0;
  // WebKit found the main view's web process no longer answering (a script
  // that never returns, a process stopped by a signal).
  virtual void webProcessUnresponsive() = 0;
};

// The native main window and its web view, as the controller drives them.
class WindowView {
 public:
  virtual ~WindowView() = default;

  virtual void setEvents(WindowEvents* events) = 0;

  // Paints the title bar and switches the window's light or dark appearance.
  virtual void setTitleTint(const Rgba& colour, bool dark) = 0;

  // Shows the window, raises it and gives it the focus.
  virtual void present() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  // False while WebKit reports the main view's web process unresponsive.
  virtual bool webProcessResponsive() const = 0;

  virtual void loadHtml(const std::string& html) = 0;
  // Loads an address; a load still waiting for its first answer after
  // `timeoutSeconds` is stopped.
  virtual void loadUri(const std::string& uri, double timeoutSeconds) = 0;
  virtual void reload() = 0;
  virtual std::optional<std::string> currentUri() const = 0;
  // The address the shown document was loaded from, before any change the
  // page made to its history; none where no document has been committed
  // (after a failed load). It differs from the current address while a newer
  // load is starting: a load that it replaced can still report its end.
  virtual std::optional<std::string> documentUri() const = 0;
  virtual std::optional<std::string> backItemUri() const = 0;
  virtual bool canGoForward() const = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;

  // Asks where to save a file: a native save dialog on the window, opened in
  // the Downloads folder with the proposed name; none when cancelled.
  virtual void chooseSaveLocation(const std::string& proposedName,
                                  std::function<void(std::optional<std::string>)> done) = 0;
  // Shows an alert on the window, or on its own when `modal`.
  virtual void showAlert(const std::string& title, const std::string& text, bool modal) = 0;

  // Evaluates a page script without waiting for its result.
  virtual void evaluate(const std::string& script) = 0;
  // Evaluates a page script and reports its result when it is a Boolean;
  // any other result or an error reports none.
  virtual void evaluateBool(const std::string& script,
                            std::function<void(std::optional<bool>)> done) = 0;
  // Runs `body` as the body of an async function in the page and reports
  // once it has returned and a promise it returned has settled, whatever the
  // value or error.
  virtual void callAsync(const std::string& body, std::function<void()> done) = 0;
};

}  // namespace qv
