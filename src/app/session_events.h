#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "util/clock.h"
#include "util/lifetime.h"

namespace qv {

// What the page hears of the session: the screen locked or unlocked, the
// machine about to sleep or back from it.
enum class SessionEvent { lock, unlock, sleep, resume };

// The name the page's __qvSessionEvent receives.
const char* sessionEventName(SessionEvent event);

// What the session events act on: the page, and the desktop's "delay" sleep
// inhibitor.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Tells the page; `answered` runs once the page's handler has returned (or
  // its promise settled), at once when there is no page. May never run.
  virtual void tellPage(SessionEvent event, std::function<void()> answered) = 0;
  // Takes (true) or lets go of (false) the sleep inhibitor; called only when
  // the wish changes.
  virtual void holdSleep(bool hold) = 0;
};

// Turns the session's reports (several screen savers and the login manager
// may report the same lock) into one event per change for the page, and
// decides when the sleep inhibitor is held: while a server page may hold an
// unlocked vault, except from the page's answer to "sleep" (or its bound)
// until the resume. Main loop only.
class SessionEvents {
 public:
  // The login manager's own bound is InhibitDelayMaxSec, 5 s by default.
  static constexpr double kSleepAnswerBound = 2;

  SessionEvents(SessionHost& host, Clock& clock) : host_(host), clock_(clock) {}
  ~SessionEvents();
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // A screen saver's or the login manager's report; repeats change nothing.
  void screenLocked(bool locked);
  // The login manager's PrepareForSleep: true before sleep, false after.
  void preparingForSleep(bool sleeping);
  // Whether a server page is shown, which may hold an unlocked vault.
  void pageShown(bool shown);

  bool holdsSleep() const { return holding_; }

 private:
  void sleepSettled(std::uint64_t sleep);
  void update();

  SessionHost& host_;
  Clock& clock_;
  bool locked_ = false;
  bool sleeping_ = false;
  bool settled_ = false;  // the page answered this sleep, or its bound passed
  bool page_ = false;
  bool holding_ = false;
  std::uint64_t sleeps_ = 0;  // counts the sleeps, so that a late answer is known
  std::optional<Clock::TimerId> bound_;
  Lifetime lifetime_;
};

}  // namespace qv
