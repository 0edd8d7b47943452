/*
 * Walks the text one code point at a time and builds the literal between two quotes: characters
 * with a special meaning become escapes, and the rest keep their original UTF-8 bytes.
 */
#include "bridge/js_literal.h"

#include <cstdint>
#include <cstdio>

#include "util/utf8.h"

namespace qv {

std::string js(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t skip = 1;
    // An ASCII byte, NUL included, is a sequence of one without asking the decoder; a length of 0
    // then means that no valid sequence starts here.
    std::size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8Sequence(text, i, skip);
    if (length == 0) {
      // One replacement per byte, not per broken sequence as the bridge's
      // reader counts: what the page has always been given here.
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::uint32_t codePoint = utf8CodePoint(text, i, length);
    switch (codePoint) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (codePoint < 0x20 || codePoint == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(codePoint));
          out += buffer;
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace qv
