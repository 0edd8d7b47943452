#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// What the update feed offers. Members of another type count as absent.
struct FeedEntry {
  std::int64_t build = 0;  // a number's integer part, or text read as a build number; else 0
  std::string version;
  std::string notes;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<std::string> sha256;

  static FeedEntry parse(const nlohmann::json& object);
};

// The request headers and address of the feed query.
std::string userAgent(const std::string& version, std::int64_t build);

}  // namespace qv
