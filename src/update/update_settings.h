#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_member.h"

namespace qv {

// A build number: at most one leading "+" or "-", then one or more ASCII
// digits and nothing else, within the 64-bit signed range. Anything else is
// not a build number.
std::optional<std::int64_t> parseBuild(std::string_view text);

// The update configuration and the running numbers, as the bundle's
// information dictionary gives them.
struct UpdateSettings {
  static constexpr const char* kFeedKey = "QVUpdateURL";
  static constexpr const char* kPublicKeyKey = "QVUpdatePublicKey";
  static constexpr const char* kBuildKey = "CFBundleVersion";
  static constexpr const char* kVersionKey = "CFBundleShortVersionString";
  static constexpr const char* kIdentifierKey = "CFBundleIdentifier";
  // Written as true by the package build: the package manager owns the
  // bundle's files and brings its updates.
  static constexpr const char* kPackageManagedKey = "QVUpdatesByPackageManager";
  // The defaults key where an installation after the quit leaves the
  // version it replaced, for the next start to tell.
  static constexpr const char* kUpdatedFromKey = "updatedFrom";

  // The feed address when "QVUpdateURL" is non-empty text that reads as an
  // address; otherwise none.
  static std::optional<std::string> feed(const nlohmann::json& info);
  // "QVUpdatePublicKey" as written (decoded only by the check).
  static std::optional<std::string> publicKey(const nlohmann::json& info);
  // The bundle belongs to the package manager: "QVUpdatesByPackageManager"
  // is the boolean true (anything else, a text "true" included, is not).
  static bool packageManaged(const nlohmann::json& info);
  // Both of the above are present and the package manager does not own the
  // bundle. A packaged bundle never asks the feed, whatever else it says.
  static bool enabled(const nlohmann::json& info);
  // The running build; 0 when "CFBundleVersion" is absent or not a build number.
  static std::int64_t build(const nlohmann::json& info);
  // The running display version; empty when absent.
  static std::string version(const nlohmann::json& info);
};

}  // namespace qv
