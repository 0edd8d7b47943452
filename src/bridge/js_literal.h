#pragma once

#include <string>
#include <string_view>

namespace qv {

// Turns any text into a JavaScript string literal, double quotes included,
// that evaluates back to the same text. Every text spliced into a page script
// goes through here. "/" is escaped so that "</script>" cannot close a script
// element, and U+2028 and U+2029 are escaped for engines that end lines there.
// Invalid UTF-8 is repaired with U+FFFD.
std::string js(std::string_view text);

}  // namespace qv
