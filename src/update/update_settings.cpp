/*
 * Reads the update configuration out of the bundle's parsed information dictionary, keeping no
 * state. Missing or malformed values become none, false, 0 or empty text, so callers need no error
 * path.
 */
#include "update/update_settings.h"

#include <limits>

#include "update/address.h"

namespace qv {

std::optional<std::int64_t> parseBuild(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; a second sign, as in "+-5", fails in the loop.
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Division truncates towards zero, so this refuses a digit before the next line could
    // overflow: at -922337203685477580 an 8 still fits, a 9 does not.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<std::string> UpdateSettings::feed(const nlohmann::json& info) {
  auto text = textMember(info, kFeedKey);
  if (!text || text->empty() || !Url::parse(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> UpdateSettings::publicKey(const nlohmann::json& info) {
  auto text = textMember(info, kPublicKeyKey);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool UpdateSettings::packageManaged(const nlohmann::json& info) {
  if (!info.is_object()) return false;
  auto it = info.find(kPackageManagedKey);
  // The type test comes first because get<bool>() throws on any other type.
  return it != info.end() && it->is_boolean() && it->get<bool>();
}

bool UpdateSettings::enabled(const nlohmann::json& info) {
  return !packageManaged(info) && feed(info).has_value() && publicKey(info).has_value();
}

std::int64_t UpdateSettings::build(const nlohmann::json& info) {
  return parseBuild(textMember(info, kBuildKey).value_or("")).value_or(0);
}

std::string UpdateSettings::version(const nlohmann::json& info) {
  return textMember(info, kVersionKey).value_or("");
}

}  // namespace qv
