#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv {

// Beyond these an archive is treated as a bomb.
struct UnpackLimits {
  std::uint64_t maxBytes = 4ull << 30;  // unpacked bytes in all
  std::uint64_t maxEntries = 200000;
};

// Unpacks a ZIP archive held in memory into `dest` (created if needed, and
// refused unless empty), with file modes kept. Only folders, regular files
// and symbolic links are accepted; an entry that would land outside `dest`
// (a ".." part, an absolute path, a write through, onto or above a link), a
// link that points outside it, or an archive beyond the limits fails the
// whole unpacking, and `dest` is removed again. The entries' CRC-32s are not
// checked: the bytes are the ones whose signature was checked. A failure is
// in the unpack domain, with the reason as its text.
enum class UnpackFailure {
  cannotCreate = 1,  // the target folder could not be made
  outOfMemory,
  damaged,  // not a ZIP archive, or a damaged one
  tooManyEntries,
  tooLarge,     // unpacked size beyond the limit
  outside,      // an entry or a link that would land outside the target
  unsupported,  // a hard link, or an entry neither folder, file nor link
  cannotWrite,
  noSpace,  // the file system filled up (or ran out of inodes, or of quota)
};
Status unpackZip(std::string_view archive, const std::filesystem::path& dest,
                 const UnpackLimits& limits = {});

// The disk space that unpacking the ZIP archive takes, from the sizes in its
// central directory: each entry rounded up to whole blocks of 4 KiB (a
// folder or a link takes one). An unpacked bundle is several times its
// archive. 0 when the archive cannot be read; unpackZip() then says why.
std::uint64_t unpackedSpace(std::string_view archive);

// Whether `target`, read as the target of a link at `link` (a path relative
// to the root), stays below the root.
bool linkStaysInside(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace qv
