#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// What the program tells whoever reads its log: a level, one line of text
// and named context. Context values are names, sizes, exit codes and error
// texts; never a password, a vault's secret or the body of a page message.
enum class LogLevel { debug, info, warning, error };

struct LogField {
  std::string key;  // upper case, digits and '_': a journal field name
  std::string value;
};
using LogFields = std::vector<LogField>;

// Where log records go. Implementations may be called from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view message, const LogFields& fields) = 0;
};

// The process's one sink; none (the default, and in unit tests that do not
// set one) drops every record. The sink must outlive its use: set it at
// start-up and reset it only once no other thread logs.
void setLogSink(LogSink* sink);
// The sink set last, for a module of the program that keeps its own copy of
// this file and hands its records to the program's sink.
LogSink* logSink();

void log(LogLevel level, std::string_view message, const LogFields& fields = {});
inline void logDebug(std::string_view message, const LogFields& fields = {}) {
  log(LogLevel::debug, message, fields);
}
inline void logInfo(std::string_view message, const LogFields& fields = {}) {
  log(LogLevel::info, message, fields);
}
inline void logWarning(std::string_view message, const LogFields& fields = {}) {
  log(LogLevel::warning, message, fields);
}
inline void logError(std::string_view message, const LogFields& fields = {}) {
  log(LogLevel::error, message, fields);
}

// One step of the program's start, as a debug record with the milliseconds
// since the first step (MS) and the monotonic clock's reading in
// microseconds (MONOTONIC_US, comparable with CLOCK_MONOTONIC outside), so
// that --verbose shows where a start spends its time.
void logStartStep(std::string_view step);

// What a log lets through: each record's text and context values cut to a
// bound (their start kept, with how much was cut), and a volume per source
// and minute, a source being the record's text (the context left aside).
// Records of a source beyond its volume are dropped; the first record of
// that source in a later minute says how many were (DROPPED_RECORDS). Outside
// programs and data reach the log through a few records, and none of them
// may fill the user's journal or stall the program while it is written.
// Safe to call from any thread.
class LogLimiter {
 public:
  static constexpr std::size_t kMaxText = 2048;
  static constexpr std::size_t kMaxValue = 8192;
  static constexpr std::size_t kSourceBytesPerWindow = 256 * 1024;
  static constexpr double kWindowSeconds = 60;
  // Sources kept apart; the rest share one volume.
  static constexpr std::size_t kMaxSources = 128;

  struct Record {
    std::string message;
    LogFields fields;
  };

  // `now`: seconds on a monotonic clock.
  explicit LogLimiter(std::function<double()> now) : now_(std::move(now)) {}

  // The record as it may be written, or none while its source is over its volume.
  std::optional<Record> admit(std::string_view message, const LogFields& fields);

  // `text` cut to at most `limit` bytes plus a note of what was cut, never
  // inside a UTF-8 sequence.
  static std::string cut(std::string_view text, std::size_t limit);

 private:
  struct Source {
    double windowStart = 0;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
  };
  std::function<double()> now_;
  std::mutex mutex_;
  std::map<std::string, Source, std::less<>> sources_;
};

// "message (KEY=value, KEY=value)": the record as one line, for writers
// that show only the text (standard error) and for tests.
std::string logLine(std::string_view message, const LogFields& fields);

}  // namespace qv
