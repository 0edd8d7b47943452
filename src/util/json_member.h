#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// A text member of a JSON object. A member of another type, and anything
// that is not an object, count as absent: what comes from a page, a server
// or a file on disk is read without trusting its shape.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key);

}  // namespace qv
