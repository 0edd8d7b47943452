/*
 * Passes lock and sleep changes on to the page and derives from them whether sleep is held off.
 * The reports only set flags; update() computes the hold from these and calls the host when it
 * differs from the last one. A sleep is settled by the page's answer or the timer, whichever comes
 * first.
 */
#include "app/session_events.h"

#include "util/log.h"

namespace qv {

const char* sessionEventName(SessionEvent event) {
  switch (event) {
    case SessionEvent::lock:
      return "lock";
    case SessionEvent::unlock:
      return "unlock";
    case SessionEvent::sleep:
      return "sleep";
    case SessionEvent::resume:
      return "resume";
  }
  return "lock";
}

SessionEvents::~SessionEvents() {
  if (bound_) clock_.cancel(*bound_);
}

void SessionEvents::screenLocked(bool locked) {
  if (locked == locked_) return;  // the same change from another source
  locked_ = locked;
  host_.tellPage(locked ? SessionEvent::lock : SessionEvent::unlock, [] {});
}

void SessionEvents::preparingForSleep(bool sleeping) {
  if (sleeping == sleeping_) return;
  sleeping_ = sleeping;
  if (bound_) clock_.cancel(*bound_);
  bound_.reset();
  if (sleeping) {
    settled_ = false;
    // Both callbacks carry this number: if sleep 1 is answered only during sleep 2, 1 != 2 and the
    // answer can't release the second hold early.
    std::uint64_t sleep = ++sleeps_;
    // The bound first: a page that answers at once settles it.
    bound_ = clock_.after(kSleepAnswerBound, lifetime_.guard([this, sleep] {
      // The timer has fired, so its id is dropped before sleepSettled() would cancel it.
      bound_.reset();
      logWarning("The page did not answer the sleep in time; the sleep goes on");
      sleepSettled(sleep);
    }));
    host_.tellPage(SessionEvent::sleep, lifetime_.guard([this, sleep] { sleepSettled(sleep); }));
  } else {
    host_.tellPage(SessionEvent::resume, [] {});
    update();
  }
}

void SessionEvents::pageShown(bool shown) {
  page_ = shown;
  update();
}

void SessionEvents::sleepSettled(std::uint64_t sleep) {
  if (sleep != sleeps_ || !sleeping_ || settled_) return;  // a late answer, or one already had
  settled_ = true;
  if (bound_) clock_.cancel(*bound_);
  bound_.reset();
  update();
}

void SessionEvents::update() {
  // With a page shown, an unsettled sleep still holds: true && !(true && false). Settling gives
  // false, and the resume true again.
  bool hold = page_ && !(sleeping_ && settled_);
  if (hold == holding_) return;
  holding_ = hold;
  host_.holdSleep(hold);
}

}  // namespace qv
