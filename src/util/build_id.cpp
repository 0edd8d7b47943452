#include "util/build_id.h"

#include <algorithm>

namespace qv {
namespace {

bool isId(std::string_view text) {
  return text.size() == kBuildIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<std::string> findBuildId(std::string_view bytes) {
  std::optional<std::string> found;
  // The prefix alone may also stand in a part (the reader's own text): only
  // a prefix followed by an identifier and its NUL counts.
  for (std::size_t at = bytes.find(kBuildStampPrefix); at != std::string_view::npos;
       at = bytes.find(kBuildStampPrefix, at + 1)) {
    std::string_view rest = bytes.substr(at + kBuildStampPrefix.size());
    if (rest.size() <= kBuildIdLength || rest[kBuildIdLength] != '\0') continue;
    std::string_view id = rest.substr(0, kBuildIdLength);
    if (!isId(id)) continue;
    if (found && *found != id) return std::nullopt;
    found = std::string(id);
  }
  return found;
}

std::optional<std::string> readBuildStamp(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!isId(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace qv
