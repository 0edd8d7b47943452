#pragma once

#include "util/log.h"

namespace qv::glib {

// The log through GLib's structured logging, domain "quorvel": GLib's
// default writer sends it to the journal when standard error is connected
// to it, to standard error otherwise. Each context field is also a field of
// its own in the journal; on standard error it follows the text.
//
// Debug records show when G_MESSAGES_DEBUG names the domain (or is "all"),
// or when `verbose` is set: then they are written here past the default
// writer's filter, so that --verbose shows this program's debug records
// without every library's.
//
// Every record passes a LogLimiter first: bounded in size, and in volume
// per source.
class GlibLog : public LogSink {
 public:
  static constexpr const char* kDomain = "quorvel";

  explicit GlibLog(bool verbose);
  void write(LogLevel level, std::string_view message, const LogFields& fields) override;

 private:
  void writeRecord(LogLevel level, std::string_view message, const LogFields& fields);

  bool verbose_;
  LogLimiter limiter_;
};

}  // namespace qv::glib
