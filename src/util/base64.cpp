/*
 * Converts between bytes and Base64 text, both ways through a 24-bit group that holds three bytes
 * or four 6-bit values. Decoding stops at the first fault and gives no partial output; encoding
 * accepts any bytes.
 */
#include "util/base64.h"

namespace qv {
namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counts '=' in the last two places only: 2 for "TQ==", which decodes to "M", and 1 for "TWE=",
  // which gives "Ma".
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned bits = 0;
    bool last = i + 4 == text.size();
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int value = valueOf(c);
      if (value < 0) {
        // '=' passes only in the counted places of the last group. "TQ=x" fails: its count is 1,
        // which admits '=' only at k = 3.
        if (!(c == '=' && last && k >= 4 - padding)) return std::nullopt;
        value = 0;
      }
      bits = (bits << 6) | static_cast<unsigned>(value);
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (!last || padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (!last || padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t count = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned bits = 0;
    // Missing bytes count as zero bits. The cast keeps a byte above 0x7F from being sign-extended
    // over the bytes before it.
    for (std::size_t k = 0; k < 3; ++k)
      bits = (bits << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(count > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=');
    out.push_back(count > 2 ? kAlphabet[bits & 0x3F] : '=');
  }
  return out;
}

}  // namespace qv
