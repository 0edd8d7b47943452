// An update archive: unpacked into a fresh folder, then described as the seal
// check describes a bundle (which walks every entry and link unpacked).
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "update/bundle_info.h"
#include "update/seal.h"
#include "update/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dest = qv::fuzz::scratch() / "unpacked";
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  // Small limits keep a bomb in the corpus from filling the disk.
  qv::UnpackLimits limits;
  limits.maxBytes = 64ull << 20;
  limits.maxEntries = 10000;
  if (qv::unpackZip(qv::fuzz::bytes(data, size), dest, limits).ok()) {
    (void)qv::seal::describe(dest);
    (void)qv::readBundleInfo(dest / "Quorvel.app");
    // Nothing unpacked may lead outside the folder.
    for (auto it = std::filesystem::recursive_directory_iterator(dest, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec)) {
        auto relative = std::filesystem::relative(it->path(), dest, ec);
        if (!qv::linkStaysInside(relative, std::filesystem::read_symlink(it->path(), ec)))
          __builtin_trap();
        // The unpacking follows links through one another in memory; the
        // file system must agree that the link stays inside.
        std::error_code resolveError;
        auto resolved = std::filesystem::weakly_canonical(it->path(), resolveError);
        auto inside = resolved.lexically_relative(std::filesystem::canonical(dest, ec));
        if (resolveError || inside.empty() || *inside.begin() == "..") __builtin_trap();
      }
    }
  }
  std::filesystem::remove_all(dest, ec);
  return 0;
}
