#pragma once

#include <functional>
#include <utility>

namespace qv {

// Turns a download's byte counts into at most one report per whole percent,
// so that the page is not flooded with banner updates.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::function<void(double)> onChange) : onChange_(std::move(onChange)) {}

  // A new fraction, 0 to 1. Only changes count: the first observation of 0
  // is the starting value, not a change.
  void observe(double fraction) {
    if (fraction == seen_) return;
    seen_ = fraction;
    int percent = static_cast<int>(fraction * 100);
    if (percent == last_) return;
    last_ = percent;
    onChange_(fraction);
  }

  void observe(long long received, long long total) {
    observe(total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0);
  }

 private:
  std::function<void(double)> onChange_;
  double seen_ = 0;
  int last_ = -1;
};

}  // namespace qv
