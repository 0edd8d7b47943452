/*
 * Keeps at most one timed copy on the desktop clipboard: copy() arms a timer that ends in
 * clearNow(), and a clear the desktop refuses sets waiting_, which changeAllowed() retries.
 * Withdrawal depends on ours_, so nothing is taken off after lost().
 */
#include "clipboard/secret_clipboard.h"

#include <algorithm>
#include <utility>

namespace qv {

SecretClipboard::~SecretClipboard() { cancelTimer(); }

double SecretClipboard::boundedSeconds(const nlohmann::json& value) {
  if (!value.is_number()) return kDefaultSeconds;
  return std::clamp(value.get<double>(), kMinSeconds, kMaxSeconds);
}

bool SecretClipboard::copy(SecretText text, double seconds) {
  // A copy that the desktop cannot take leaves the earlier one, and its
  // clear, as they were.
  if (!desktop_.canChangeNow() || !desktop_.offer(std::move(text))) return false;
  cancelTimer();
  ours_ = true;
  // A clear still waiting for the earlier copy must not remove this one at the next focus.
  waiting_ = false;
  timer_ = clock_.after(std::clamp(seconds, kMinSeconds, kMaxSeconds), [this] {
    // Forgotten first, so that clearNow() does not cancel a timer that has already fired.
    timer_.reset();
    clearNow();
  });
  return true;
}

SecretClipboard::Cleared SecretClipboard::clearNow() {
  cancelTimer();
  if (!ours_) return Cleared::none;
  if (!desktop_.canChangeNow()) {
    waiting_ = true;
    return Cleared::later;
  }
  ours_ = false;
  waiting_ = false;
  desktop_.withdraw();
  return Cleared::now;
}

void SecretClipboard::lost() {
  cancelTimer();
  ours_ = false;
  waiting_ = false;
}

void SecretClipboard::changeAllowed() {
  if (waiting_) clearNow();
}

void SecretClipboard::cancelTimer() {
  if (timer_) clock_.cancel(*timer_);
  timer_.reset();
}

}  // namespace qv
