/*
 * Checks, decodes and escapes UTF-8 around one measuring function. The validity check and the
 * escaper both call it at each non-ASCII byte; on a broken sequence the first stops, while the
 * second encodes the skipped bytes and goes on. Decoding does no checking and relies on a length
 * measured beforehand.
 */
#include "util/utf8.h"

namespace qv {

// One replacement stands for the maximal subpart of a broken sequence, as
// the web's decoders count.
std::size_t utf8Sequence(std::string_view text, std::size_t at, std::size_t& skip) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = 0;
  // These bounds narrow the second byte only: E0 and F0 raise the lower one against overlong
  // forms, ED lowers the upper one against surrogates, F4 against values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  skip = 1;
  if (length == 0) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    // Counts only bytes accepted so far: in E2 82 41 the skip ends at 2, and 41 is read afresh as
    // a letter.
    skip = i + 1;
  }
  return length;
}

std::uint32_t utf8CodePoint(std::string_view text, std::size_t at, std::size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t codePoint = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) {
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return codePoint;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Needed for more than speed: utf8Sequence returns 0 for an ASCII byte.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t skip = 1;
    std::size_t length = utf8Sequence(bytes, i, skip);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string escapeInvalidUtf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t skip = 1;
    std::size_t length = c < 0x80 ? 1 : utf8Sequence(text, i, skip);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    for (std::size_t k = i; k < i + skip; ++k) {
      auto b = static_cast<unsigned char>(text[k]);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    i += skip;
  }
  return out;
}

}  // namespace qv
