#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace qv {

// An XML property list whose top level is a dictionary, as JSON: strings,
// integers, reals, Booleans, arrays and dictionaries (dates and data are
// left out). A missing, unreadable or damaged file, anything but a regular
// file and a file over 1 MiB all give none.
std::optional<nlohmann::json> readInfoPlist(const std::filesystem::path& file);

// A bundle's information dictionary, "Contents/Info.plist".
std::optional<nlohmann::json> readBundleInfo(const std::filesystem::path& bundle);

}  // namespace qv
