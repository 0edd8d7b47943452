#include "platform/linux/glib/glib_clock.h"

#include <cmath>

namespace qv::glib {
namespace {

// Delays this long or longer run on GLib's whole-second timers, which every
// process of the session fires at the same instant of a second: a wait of
// ten seconds or an hour (the update checks, the upload and load time-outs)
// then shares its wake-up with the rest of the desktop's. Each fires within
// a second of its time, a tenth of the shortest of them.
constexpr double kCoalescedFrom = 10;

}  // namespace

struct GlibClock::Timer {
  GlibClock* clock;
  TimerId id;
  bool repeat;
  std::function<void()> fn;
};

GlibClock::~GlibClock() {
  for (auto& [id, source] : sources_) g_source_remove(source);
}

double GlibClock::now() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

Clock::TimerId GlibClock::after(double seconds, std::function<void()> fn) {
  return add(seconds, std::move(fn), false);
}

Clock::TimerId GlibClock::every(double seconds, std::function<void()> fn) {
  return add(seconds, std::move(fn), true);
}

Clock::TimerId GlibClock::whenIdle(std::function<void()> fn) { return add(0, std::move(fn), false, true); }

Clock::TimerId GlibClock::add(double seconds, std::function<void()> fn, bool repeat, bool idle) {
  TimerId id = next_++;
  auto* timer = new Timer{this, id, repeat, std::move(fn)};
  auto free = [](gpointer data) { delete static_cast<Timer*>(data); };
  guint source = 0;
  if (idle) {
    source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, fire_cb, timer, free);
  } else if (seconds >= kCoalescedFrom) {
    auto whole = static_cast<guint>(std::lround(seconds));
    source = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, whole, fire_cb, timer, free);
  } else {
    auto ms = static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000));
    source = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fire_cb, timer, free);
  }
  sources_[id] = source;
  return id;
}

gboolean GlibClock::fire_cb(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  if (!timer->repeat) timer->clock->sources_.erase(timer->id);
  // Copy: the callback may cancel its own timer, which frees `timer`.
  auto fn = timer->fn;
  bool repeat = timer->repeat;
  fn();
  return repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void GlibClock::cancel(TimerId id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  g_source_remove(it->second);
  sources_.erase(it);
}

}  // namespace qv::glib
