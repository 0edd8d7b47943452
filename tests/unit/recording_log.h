#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace qv::test {

// Takes the process's log while it lives and keeps every record, from any
// thread, as one line each: "level: message (KEY=value, ...)".
class RecordingLog : public LogSink {
 public:
  RecordingLog() { setLogSink(this); }
  ~RecordingLog() override { setLogSink(nullptr); }
  RecordingLog(const RecordingLog&) = delete;
  RecordingLog& operator=(const RecordingLog&) = delete;

  void write(LogLevel level, std::string_view message, const LogFields& fields) override {
    static const char* names[] = {"debug", "info", "warning", "error"};
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(names[static_cast<int>(level)]) + ": " + logLine(message, fields));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qv::test
