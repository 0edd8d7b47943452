#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace qv {

// A bundle's information dictionary ("Contents/Info.plist", an XML property
// list) as JSON: strings, integers, reals, Booleans, arrays and
// dictionaries. An unreadable or damaged file gives none.
std::optional<nlohmann::json> readBundleInfo(const std::filesystem::path& bundle);

}  // namespace qv
