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

std::string LogLimiter::cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back to the start of the sequence that the limit falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && limit - end < 3)
    --end;
  std::string out(text.substr(0, end));
  out += "\xe2\x80\xa6 (" + std::to_string(text.size() - end) + " more bytes not logged)";
  return out;
}

std::optional<LogLimiter::Record> LogLimiter::admit(std::string_view message,
                                                    const LogFields& fields) {
  Record record{cut(message, kMaxText), {}};
  std::size_t size = record.message.size();
  record.fields.reserve(fields.size() + 1);
  for (const auto& field : fields) {
    record.fields.push_back({field.key, cut(field.value, kMaxValue)});
    size += field.key.size() + record.fields.back().value.size();
  }

  double now = now_();
  std::lock_guard lock(mutex_);
  std::string_view key = std::string_view(record.message).substr(0, 200);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) {
      std::erase_if(sources_, [&](const auto& entry) {
        return now - entry.second.windowStart >= kWindowSeconds && entry.second.dropped == 0;
      });
    }
    // Beyond that many sources at once, the new ones share a volume.
    if (sources_.size() >= kMaxSources) key = {};
    it = sources_.try_emplace(std::string(key), Source{now, 0, 0}).first;
  }
  Source& source = it->second;
  if (now - source.windowStart >= kWindowSeconds) {
    source.windowStart = now;
    source.bytes = 0;
  }
  if (source.bytes + size > kSourceBytesPerWindow) {
    ++source.dropped;
    return std::nullopt;
  }
  source.bytes += size;
  if (source.dropped) {
    record.fields.push_back({"DROPPED_RECORDS", std::to_string(std::exchange(source.dropped, 0))});
  }
  return record;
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
