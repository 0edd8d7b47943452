#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <utility>

#include "app/commands.h"

namespace qv::gtk {

// The page zoom of the main web view, which keeps it across loads.
class WebViewZoom : public PageZoom {
 public:
  // `view` gives the main web view, creating the window on first use.
  explicit WebViewZoom(std::function<WebKitWebView*()> view) : view_(std::move(view)) {}
  double level() override;
  void setLevel(double level) override;

 private:
  std::function<WebKitWebView*()> view_;
};

}  // namespace qv::gtk
