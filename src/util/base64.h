#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Strict Base64 (RFC 4648, standard alphabet, padded): any character outside
// the alphabet, a line break included, makes the text invalid.
std::optional<std::string> decodeBase64(std::string_view text);

// The same alphabet, padded, with no line breaks: what decodeBase64 reads.
std::string encodeBase64(std::string_view bytes);

}  // namespace qv
