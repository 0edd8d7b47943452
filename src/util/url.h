#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The parts of an address that the application looks at. Parsing is strict in
// the way the rest of the program needs: text with blanks, control characters
// or characters outside ASCII is not an address.
struct Url {
  std::string scheme;  // as written; empty for a relative reference
  std::optional<std::string> host;
  std::optional<std::int64_t> port;  // only an explicit port
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<Url> parse(std::string_view text);
};

// The host of a link, or the empty text when the text is not an address or
// has no host.
std::string hostOf(std::string_view text);

std::string toLower(std::string_view text);

// The length of the UTF-8 sequence at `at` when it is well formed (no
// overlong forms, no surrogates, nothing beyond U+10FFFF); otherwise 0, with
// `skip` set to the bytes that one replacement character stands for.
std::size_t utf8Sequence(std::string_view text, std::size_t at, std::size_t& skip);

// The text with every byte that is not part of well-formed UTF-8
// percent-encoded, so that it can travel where only UTF-8 may.
std::string escapeInvalidUtf8(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace qv
