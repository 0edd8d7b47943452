#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/translate.h"

namespace qv {

// Why a bundle may not take the running one's place, in the bundle domain;
// the texts are the ones the user sees.
enum class BundleFailure {
  notTheApp = 1,  // no bundle there, another identifier, or not the expected build
  notNewer,       // its build is not above the running one
  sealBroken,     // its seal does not hold under the update key
};
inline constexpr const char* kNotTheAppText = N_("The update isn't the app it should be");
inline constexpr const char* kSealBrokenText = N_("The update's code signature is broken");

// The checks that a bundle passes before it is staged, and again before any
// installer puts it in place: the running application's identifier (two
// absent identifiers count as equal), a build equal to `expected` and above
// `running`, and an intact seal under `publicKey` (32 raw bytes).
Status checkBundle(const std::filesystem::path& bundle,
                   const std::optional<std::string>& identifier, std::int64_t running,
                   std::int64_t expected, std::string_view publicKey);

// The mark that a check leaves beside a bundle once every check on it has
// passed: its build. The installers take nothing that lacks it.
inline constexpr const char* kVerifiedMark = "verified";
Status writeVerifiedMark(const std::filesystem::path& file, std::int64_t build);
std::optional<std::int64_t> readVerifiedMark(const std::filesystem::path& file);

// Bytes that an unprivileged user may still write on the file system that
// holds `path`; a file error when it cannot be asked.
Result<std::uint64_t> freeSpaceAt(const std::filesystem::path& path);

}  // namespace qv
