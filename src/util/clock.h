#pragma once

#include <cstdint>
#include <functional>

namespace qv {

// Every delay, timer and "now" in the application comes from here, so that
// unit tests can run timed behaviour on a manual clock without sleeping.
class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  // Monotonic seconds; only differences are meaningful.
  virtual double now() const = 0;
  // Runs fn once, `seconds` from now, on the main loop.
  virtual TimerId after(double seconds, std::function<void()> fn) = 0;
  // Runs fn every `seconds`, the first time one interval from now.
  virtual TimerId every(double seconds, std::function<void()> fn) = 0;
  // Runs fn once, when the main loop has nothing more urgent to do (after
  // the events already waiting).
  virtual TimerId whenIdle(std::function<void()> fn) { return after(0, std::move(fn)); }
  // Cancelling an unknown or fired one-shot timer does nothing.
  virtual void cancel(TimerId id) = 0;
};

}  // namespace qv
