#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge/desktop_bridge.h"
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
  // The user closes the window; it is hidden, not destroyed.
  virtual void windowWillClose() = 0;
  // A page posted a message on the "qv" channel.
  virtual void messageReceived(const PageMessage& message) = 0;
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

  virtual void loadHtml(const std::string& html) = 0;
  // Loads an address; a load still waiting for its first answer after
  // `timeoutSeconds` is stopped.
  virtual void loadUri(const std::string& uri, double timeoutSeconds) = 0;
  virtual void reload() = 0;
  virtual std::optional<std::string> currentUri() const = 0;
  virtual std::optional<std::string> backItemUri() const = 0;
  virtual bool canGoForward() const = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;

  // Evaluates a page script without waiting for its result.
  virtual void evaluate(const std::string& script) = 0;
  // Evaluates a page script and reports its result when it is a Boolean;
  // any other result or an error reports none.
  virtual void evaluateBool(const std::string& script,
                            std::function<void(std::optional<bool>)> done) = 0;
};

}  // namespace qv
