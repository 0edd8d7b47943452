#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The desktop entry format's text, as the program writes and reads its own
// entries, without a desktop library.

// The Exec key's program as the format quotes it: in double quotes, with
// '"', '`', '$' and '\' escaped, and '%' doubled (a field code otherwise).
// None for a path that no quoting carries (a line break, a NUL).
std::optional<std::string> execQuoted(const std::string& path);

// A string value as a key file holds it: '\' doubled, a tab as "\t", a
// leading space as "\s". None for a line break or a NUL, which would end
// the line.
std::optional<std::string> keyFileValue(const std::string& text);

// The value of `key` in the "Desktop Entry" group as the file holds it
// (escapes kept), the first one given; none when the group or the key is
// missing.
std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key);

}  // namespace qv
