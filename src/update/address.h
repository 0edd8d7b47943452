#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

namespace qv {

// A split address put back together from its scheme, authority, path, query
// and fragment.
std::string addressText(const Url& address);

// `reference` resolved against `base` (RFC 3986, section 5.2).
Url resolveReference(const Url& base, const Url& reference);

// The feed address with the query item "from" = the running build appended
// after the address's own items.
std::optional<std::string> withFromItem(std::string_view feed, std::int64_t build);

// `reference` resolved against `base`; none when either is not an address
// (strictly parsed; an empty reference stands for the base).
std::optional<std::string> resolveAddress(std::string_view base, std::string_view reference);

}  // namespace qv
