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
  cancelTimer();
  // The earlier copy, if still there, is replaced by this one.
  ours_ = false;
  waiting_ = false;
  if (!desktop_.canChangeNow() || !desktop_.offer(std::move(text))) return false;
  ours_ = true;
  timer_ = clock_.after(std::clamp(seconds, kMinSeconds, kMaxSeconds), [this] {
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
