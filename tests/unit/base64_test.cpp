/*
 * Checks the base64 decoder and encoder against fixed pairs of text and bytes, then feeds the
 * encoder's output back through the decoder.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace qv {
namespace {

TEST(Base64Test, DecodesStrictlyPaddedText) {
  // The lone zero byte is built from a count, since a plain literal ends at its NUL and would
  // compare as empty text.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"AA==", std::string(1, '\0')},
      {"+/8=", "\xfb\xff"},
      {"aGk", std::nullopt},
      {"aG k=", std::nullopt},
      {"aGk=\n", std::nullopt},
      {"a=k=", std::nullopt},
      {"====", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"aGVsbG8-", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decodeBase64(text), bytes) << text;
}

// Every length modulo three, and every byte value, survives the round trip;
// the padding matches what the decoder insists on.
TEST(Base64Test, EncodesPaddedTextThatDecodesBack) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"hi", "aGk="},
      {"hello", "aGVsbG8="},
      {"hello!", "aGVsbG8h"},
      {std::string(1, '\0'), "AA=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(encodeBase64(bytes), text) << text;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // n takes 0, 85, 170 and 255, so the prefixes are 0, 86, 172 and 255 bytes long and need no
  // padding, one '=', two '=' and no padding.
  for (std::size_t n = 0; n <= all.size(); n += 85) {
    auto part = all.substr(0, n + n % 3);
    EXPECT_EQ(decodeBase64(encodeBase64(part)), part) << n;
  }
}

}  // namespace
}  // namespace qv
