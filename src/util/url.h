#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The parts of an address that the application looks at.
struct Url {
  std::string scheme;  // as written; empty for a relative reference
  std::optional<std::string> authority;  // as written, user and port included
  std::optional<std::string> host;
  std::optional<std::int64_t> port;  // only an explicit port
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Splits an address the web engine reports, without judging its
  // characters: the engine leaves some raw in queries and fragments ("|",
  // "{", "}", "^", "`"). The split is the generic one of RFC 3986
  // (appendix B); only a malformed port or bracketed host fails.
  static std::optional<Url> split(std::string_view text);

  // Strict, for addresses the program builds itself: text with blanks,
  // control characters, characters outside ASCII or characters that must be
  // escaped is not an address.
  static std::optional<Url> parse(std::string_view text);
};

// The host of a link (strictly parsed), or the empty text when the text is
// not an address or has no host.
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
