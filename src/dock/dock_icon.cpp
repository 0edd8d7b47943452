#include "dock/dock_icon.h"

namespace qv {

void DockIcon::set(const std::string& svg) {
  // The same artwork again changes nothing: no write of the defaults file,
  // no new rendering.
  if (svg != defaults_.string(kKey).value_or("")) {
    if (!svg.empty()) {
      defaults_.set(kKey, svg);
    } else {
      defaults_.remove(kKey);
    }
  }
  if (applied_ != svg) apply(svg);
}

void DockIcon::restore() { apply(defaults_.string(kKey).value_or("")); }

void DockIcon::apply(const std::string& svg) {
  applied_ = svg;
  // A text that does not decode stays stored; the bundle's icon shows meanwhile.
  if (svg.empty() || !painter_.paint(svg)) painter_.restoreBundleIcon();
}

}  // namespace qv
