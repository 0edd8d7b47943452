#pragma once

#include <glib.h>

#include <map>

#include "util/clock.h"

namespace qv::glib {

// The clock of the GLib main loop: timers fire on the main thread.
class GlibClock : public Clock {
 public:
  ~GlibClock() override;
  double now() const override;
  TimerId after(double seconds, std::function<void()> fn) override;
  TimerId every(double seconds, std::function<void()> fn) override;
  TimerId whenIdle(std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  struct Timer;
  static gboolean fire_cb(gpointer data);
  TimerId add(double seconds, std::function<void()> fn, bool repeat, bool idle = false);

  std::map<TimerId, guint> sources_;
  TimerId next_ = 1;
};

}  // namespace qv::glib
