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

bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace qv
