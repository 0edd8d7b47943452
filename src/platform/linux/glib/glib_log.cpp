#include "platform/linux/glib/glib_log.h"

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qv::glib {

namespace {

// A failure of this program is no programming error of GLib's sense
// (G_LOG_LEVEL_CRITICAL, fatal under G_DEBUG=fatal-criticals): errors and
// warnings both go out as warnings, and the journal's priority keeps them
// apart.
GLogLevelFlags glibLevel(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return G_LOG_LEVEL_DEBUG;
    case LogLevel::info:
      return G_LOG_LEVEL_MESSAGE;  // GLib shows INFO only with the debug records
    case LogLevel::warning:
    case LogLevel::error:
      return G_LOG_LEVEL_WARNING;
  }
  return G_LOG_LEVEL_WARNING;
}

const char* priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "7";
    case LogLevel::info:
      return "6";
    case LogLevel::warning:
      return "4";
    case LogLevel::error:
      return "3";
  }
  return "4";
}

}  // namespace

GlibLog::GlibLog(bool verbose)
    : verbose_(verbose),
      limiter_([] { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }) {}

void GlibLog::write(LogLevel level, std::string_view message, const LogFields& fields) {
  // Debug records that nobody shows cost no volume.
  if (level == LogLevel::debug && !verbose_ &&
      g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, kDomain))
    return;
  if (auto record = limiter_.admit(message, fields))
    writeRecord(level, record->message, record->fields);
}

void GlibLog::writeRecord(LogLevel level, std::string_view message, const LogFields& fields) {
  std::string line = logLine(message, fields);
  std::vector<GLogField> out;
  out.reserve(fields.size() + 3);
  out.push_back({"GLIB_DOMAIN", kDomain, -1});
  out.push_back({"PRIORITY", priority(level), -1});
  out.push_back({"MESSAGE", line.c_str(), static_cast<gssize>(line.size())});
  for (const auto& f : fields) {
    if (f.key.empty()) continue;
    out.push_back({f.key.c_str(), f.value.data(), static_cast<gssize>(f.value.size())});
  }
  GLogLevelFlags glevel = glibLevel(level);
  if (level == LogLevel::debug && verbose_ && g_log_writer_default_would_drop(glevel, kDomain)) {
    // The default writer's own choice of journal or standard error, without
    // its debug filter.
    if (g_log_writer_is_journald(fileno(stderr)) &&
        g_log_writer_journald(glevel, out.data(), out.size(), nullptr) == G_LOG_WRITER_HANDLED)
      return;
    g_log_writer_standard_streams(glevel, out.data(), out.size(), nullptr);
    return;
  }
  g_log_structured_array(glevel, out.data(), out.size());
}

}  // namespace qv::glib
