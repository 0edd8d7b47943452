#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Well-formed UTF-8 here means what the web's decoders accept: no overlong
// forms, no surrogates, nothing beyond U+10FFFF.

// The length of the UTF-8 sequence at `at` when it is well formed;
// otherwise 0, with `skip` set to the bytes that one replacement character
// stands for. `at` must be inside the text.
std::size_t utf8Sequence(std::string_view text, std::size_t at, std::size_t& skip);

// The code point of the well-formed sequence of `length` bytes at `at`
// (as utf8Sequence measured it, or 1 for an ASCII byte).
std::uint32_t utf8CodePoint(std::string_view text, std::size_t at, std::size_t length);

// Whether every byte belongs to a well-formed sequence.
bool isValidUtf8(std::string_view bytes);

// The text with every byte that is not part of well-formed UTF-8
// percent-encoded, so that it can travel where only UTF-8 may.
std::string escapeInvalidUtf8(std::string_view text);

}  // namespace qv
