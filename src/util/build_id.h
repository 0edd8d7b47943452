#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// One identifier for every part of one build: the program, the modules it
// loads on first use and the web process extension carry the same one, and a
// part whose identifier differs from the program's is never used (C++ types
// cross between them, so a part of another build is undefined behaviour).
// Made while building from every source of the build and the configuration
// that compiles them (cmake/build_id.cmake), so a rebuild with changed
// sources changes it; the bundle carries it as the stamp `Contents/build-id`.

// The program's (or the part's) own identifier: 64 lower-case hex digits.
// Defined in the file the build generates (target quorvel_build_id).
const char* buildId();

// How the identifier stands in a part's file, so that it can be read without
// loading the part: this prefix, then the 64 digits, then a NUL.
inline constexpr std::string_view kBuildStampPrefix = "QVBUILDID:";
inline constexpr std::size_t kBuildIdLength = 64;

// The identifier stamped into a part's bytes; none when there is none, or
// when there are two that differ (not a part of one build).
std::optional<std::string> findBuildId(std::string_view bytes);

// The identifier in the text of a bundle's stamp file: the 64 digits, with
// or without a line end; none for anything else.
std::optional<std::string> readBuildStamp(std::string_view text);

}  // namespace qv
