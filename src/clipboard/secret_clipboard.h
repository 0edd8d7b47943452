#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/secret_text.h"

namespace qv {

// The desktop's clipboard as the secret clipboard uses it (GTK's in the
// program, a fake in tests). The desktop tells the SecretClipboard when
// something else was copied (lost()) and when it lets the program change the
// clipboard again (changeAllowed()).
class ClipboardDesktop {
 public:
  virtual ~ClipboardDesktop() = default;
  // Puts the text on the clipboard, marked for clipboard managers as a secret
  // that they keep no history of, and holds it until withdraw() or until
  // something else is copied. False when the desktop has no clipboard.
  virtual bool offer(SecretText text) = 0;
  // Takes the text off the clipboard and wipes it; called only while the text
  // is still the clipboard's and the desktop lets the program change it.
  virtual void withdraw() = 0;
  // Whether the desktop lets the program change the clipboard now.
  virtual bool canChangeNow() const = 0;
  // Whether the desktop lets a program change the clipboard only while one of
  // its windows has the focus (Wayland).
  virtual bool changesOnlyWithFocus() const = 0;
};

// A password copied for the user: it leaves the clipboard after its time, at
// a lock and at the quit, but only while the clipboard still holds it; text
// that the user copied since is never touched. Where the desktop does not let
// an unfocused program change the clipboard, a clear that falls while the
// program has no focus happens at the next focus. Main loop only.
class SecretClipboard {
 public:
  static constexpr double kDefaultSeconds = 30;
  static constexpr double kMinSeconds = 1;
  static constexpr double kMaxSeconds = 600;

  enum class Cleared { none, now, later };

  SecretClipboard(Clock& clock, ClipboardDesktop& desktop) : clock_(clock), desktop_(desktop) {}
  ~SecretClipboard();
  SecretClipboard(const SecretClipboard&) = delete;
  SecretClipboard& operator=(const SecretClipboard&) = delete;

  // The time a copy stays: a number is held within [kMinSeconds,
  // kMaxSeconds], anything else (none, text) is kDefaultSeconds.
  static double boundedSeconds(const nlohmann::json& value);

  // Puts the text on the clipboard for `seconds` (bounded by the caller).
  // False when the desktop could not take it: no clipboard, or no focus where
  // the desktop needs it.
  bool copy(SecretText text, double seconds);
  // Takes the copied text off the clipboard now if the clipboard still holds
  // it (the lock, the quit, the page's own "clear"): `now`; `later` when the
  // desktop lets it happen only at the next focus; `none` when there is
  // nothing of ours to clear.
  Cleared clearNow();
  // From the desktop: something else was copied, so nothing is ours to clear.
  void lost();
  // From the desktop: the program may change the clipboard again (focus).
  void changeAllowed();

  // Whether the clipboard holds the text copied here (a clear may be waiting).
  bool holdsCopy() const { return ours_; }
  // Whether a clear waits for the focus.
  bool clearWaits() const { return waiting_; }
  // Whether a clear that falls while the program has no focus waits for it.
  bool changesOnlyWithFocus() const { return desktop_.changesOnlyWithFocus(); }

 private:
  void cancelTimer();

  Clock& clock_;
  ClipboardDesktop& desktop_;
  bool ours_ = false;
  bool waiting_ = false;
  std::optional<Clock::TimerId> timer_;
};

}  // namespace qv
