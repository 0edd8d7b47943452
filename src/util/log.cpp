#include "util/log.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<LogSink*> currentSink{nullptr};
}  // namespace

void setLogSink(LogSink* sink) { currentSink.store(sink, std::memory_order_release); }

void log(LogLevel level, std::string_view message, const LogFields& fields) {
  if (LogSink* sink = currentSink.load(std::memory_order_acquire))
    sink->write(level, message, fields);
}

std::string logLine(std::string_view message, const LogFields& fields) {
  std::string line(message);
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
