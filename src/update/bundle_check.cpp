/*
 * Decides whether a bundle may replace the running one, keeps the result as a small JSON mark, and
 * measures free space. checkBundle only answers; writing the mark is a separate call for the
 * caller to make after success. The checks stop at the first failure, and the seal comes last,
 * after the comparisons that need only the information dictionary.
 */
#include "update/bundle_check.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "update/bundle_info.h"
#include "update/seal.h"
#include "update/update_settings.h"
#include "util/defaults.h"

namespace qv {
namespace fs = std::filesystem;

Status checkBundle(const fs::path& bundle, const std::optional<std::string>& identifier,
                   std::int64_t running, std::int64_t expected, std::string_view publicKey) {
  // A bundle that is no newer is not the update that was offered either.
  auto fail = [](BundleFailure code) {
    return makeError(domain::kBundle, code,
                     code == BundleFailure::sealBroken ? kSealBrokenText : kNotTheAppText);
  };
  std::error_code ec;
  // symlink_status does not follow links, so a link to a bundle folder is refused too.
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return fail(BundleFailure::notTheApp);
  auto info = readBundleInfo(bundle).value_or(nlohmann::json::object());
  if (textMember(info, UpdateSettings::kIdentifierKey) != identifier)
    return fail(BundleFailure::notTheApp);
  auto build = parseBuild(textMember(info, UpdateSettings::kBuildKey).value_or(""));
  if (!build || *build != expected) return fail(BundleFailure::notTheApp);
  // The build equals expected by now, so this catches an offer that is itself no newer than the
  // running build.
  if (*build <= running) return fail(BundleFailure::notNewer);
  if (!seal::verify(bundle, publicKey).ok()) return fail(BundleFailure::sealBroken);
  return {};
}

Status writeVerifiedMark(const fs::path& file, std::int64_t build) {
  return writeFileAtomically(file, nlohmann::json{{"build", build}}.dump());
}

std::optional<std::int64_t> readVerifiedMark(const fs::path& file) {
  std::error_code ec;
  // When the size cannot be read, file_size returns the largest value, which also fails this
  // limit.
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > 4096)
    return std::nullopt;
  auto text = readFileBytes(file);
  if (!text) return std::nullopt;
  // With exceptions off, damaged text gives a discarded value, which is not an object.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("build");
  if (it == json.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

Result<std::uint64_t> freeSpaceAt(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return Error{domain::kFile, errno, std::strerror(errno)};
  // Blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace qv
