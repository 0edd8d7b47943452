#include "util/text.h"


namespace qv {

std::string toLower(std::string_view text) {
  std::string out(text);
  // Not std::tolower: GTK sets the user's locale, and in a single-byte one
  // that would change bytes of UTF-8 sequences too.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv
