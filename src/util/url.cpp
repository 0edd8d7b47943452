/*
 * Cuts an address into its parts without decoding or lower-casing them. The strict entry point
 * refuses unsuitable characters first, then hands over to the lenient one, which does the cutting.
 * That narrows one view step by step: fragment and query come off the back, scheme and authority
 * off the front, and what remains is the path. The parts are copied into strings, so the result
 * does not depend on the text passed in.
 */
#include "util/url.h"

#include <cctype>
#include <charconv>

namespace qv {
namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Blanks, controls, characters outside ASCII and a few signs are never part
// of an address. "^", "`", "{", "|" and "}" may stand in a query or a
// fragment, where the web engine itself leaves them raw.
bool hasForbiddenCharacter(std::string_view text) {
  // Set by the first "?" or "#" and not cleared again: "a|b" is refused, "a?b|c" passes.
  bool inQueryOrFragment = false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (c) {
      case '?':
      case '#':
        inQueryOrFragment = true;
        break;
      case '"':
      case '<':
      case '>':
      case '\\':
        return true;
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        if (!inQueryOrFragment) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || hasForbiddenCharacter(text)) return std::nullopt;
  return split(text);
}

std::optional<Url> Url::split(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Url url;
  std::string_view rest = text;

  // The fragment must go first, since a "?" after the "#" belongs to it: "/a#b?c" has the fragment
  // "b?c" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // A scheme is letters and a few signs up to the first ':', before any '/'.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    bool isScheme = true;
    for (std::size_t i = 0; i < colon; ++i) {
      // A "/" fails this test too, so the colon in "/a:b" stays in the path.
      if (!isSchemeChar(rest[i], i == 0)) {
        isScheme = false;
        break;
      }
    }
    if (isScheme) {
      url.scheme = std::string(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }

  if (startsWith(rest, "//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    url.authority = std::string(authority);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // Colons inside the brackets are not port separators: "[::1]:80" gives the host "[::1]",
    // brackets kept, and port 80.
    if (startsWith(authority, "[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!port.empty()) {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // from_chars stops quietly at the first non-digit, so the end check is what refuses "80x".
      if (ec != std::errc() || end != port.data() + port.size() || value < 0) return std::nullopt;
      url.port = value;
    }
    if (!host.empty()) url.host = std::string(host);
  }
  url.path = std::string(rest);
  return url;
}

std::string hostOf(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->host) return {};
  return *url->host;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr shortens the count to what is there, so a text shorter than the prefix compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace qv
