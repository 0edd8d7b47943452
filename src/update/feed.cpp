/*
 * Turns the feed's JSON into a FeedEntry without ever rejecting it as a whole, and formats the
 * user agent text. Unusable members fall back one by one: the build to 0, version and notes to
 * empty text, and the other three to none, so callers must check for those.
 */
#include "update/feed.h"

#include <cmath>

#include "update/update_settings.h"

namespace qv {
namespace {

std::int64_t buildOf(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // A larger unsigned value would not fit the signed result.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return 0;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // Truncation goes toward zero, so 12.9 gives 12 and -1.5 gives -1.
    double number = std::trunc(value.get<double>());
    // Beyond the 64-bit range (or not a number) the value has no integer part to take.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) return parseBuild(value.get<std::string>()).value_or(0);
  return 0;
}

}  // namespace

FeedEntry FeedEntry::parse(const nlohmann::json& object) {
  FeedEntry entry;
  if (!object.is_object()) return entry;
  if (auto it = object.find("build"); it != object.end()) entry.build = buildOf(*it);
  entry.version = textMember(object, "version").value_or("");
  entry.notes = textMember(object, "notes").value_or("");
  entry.url = textMember(object, "url");
  entry.signature = textMember(object, "signature");
  entry.sha256 = textMember(object, "sha256");
  return entry;
}

std::string userAgent(const std::string& version, std::int64_t build) {
  // Version "1.2" and build 42 give "Quorvel/1.2 (42)".
  return "Quorvel/" + version + " (" + std::to_string(build) + ")";
}

}  // namespace qv
