#pragma once

#include <string>
#include <string_view>

namespace qv {

// The one lower-caser: byte by byte, so ASCII letters change and the bytes
// of UTF-8 sequences pass through. For names and tokens (schemes, header
// names, hexadecimal digests), not for text a person reads.
std::string toLower(std::string_view text);

}  // namespace qv
