/*
 * Passes log records to one process-wide sink and formats them as text. log() loads the atomic
 * pointer once per record, so its null test and its call use the same sink even if setLogSink()
 * runs in between.
 */
#include "util/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace qv {

namespace {
std::atomic<LogSink*> currentSink{nullptr};
}  // namespace

// Pairs with the acquire loads: a thread that sees the pointer also sees the sink's construction
// completed.
void setLogSink(LogSink* sink) { currentSink.store(sink, std::memory_order_release); }

LogSink* logSink() { return currentSink.load(std::memory_order_acquire); }

void log(LogLevel level, std::string_view message, const LogFields& fields) {
  if (LogSink* sink = currentSink.load(std::memory_order_acquire))
    sink->write(level, message, fields);
}

void logStartStep(std::string_view step) {
  using namespace std::chrono;
  // steady_clock is CLOCK_MONOTONIC; the first step is the origin.
  static const auto origin = steady_clock::now();
  // Read after the origin, so the first step reports about 0.0 ms and none a negative time.
  auto at = steady_clock::now();
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", duration<double, std::milli>(at - origin).count());
  log(LogLevel::debug, std::string("Start-up: ") + std::string(step),
      {{"STEP", std::string(step)},
       {"MS", ms},
       {"MONOTONIC_US", std::to_string(duration_cast<microseconds>(at.time_since_epoch()).count())}});
}

std::string logLine(std::string_view message, const LogFields& fields) {
  std::string line(message);
  // Without fields there are no empty brackets; with two, the line reads like "Saved (FILE=a,
  // SIZE=3)".
  if (fields.empty()) return line;
  line += " (";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ", ";
    line += fields[i].key;
    line += '=';
    line += fields[i].value;
  }
  line += ')';
  return line;
}

}  // namespace qv
