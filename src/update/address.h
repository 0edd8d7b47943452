#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// An address split into the five parts of RFC 3986. Text with blanks,
// control characters or characters outside ASCII is not an address.
struct Address {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<Address> parse(std::string_view text);
  std::string text() const;

  // The reference resolved against this address (RFC 3986, section 5.2).
  Address resolve(const Address& reference) const;
};

// The feed address with the query item "from" = the running build appended
// after the address's own items.
std::optional<std::string> withFromItem(std::string_view feed, std::int64_t build);

// `reference` resolved against `base`; none when either is not an address.
std::optional<std::string> resolveAddress(std::string_view base, std::string_view reference);

}  // namespace qv
