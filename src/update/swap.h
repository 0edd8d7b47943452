#pragma once

#include <filesystem>
#include <functional>

#include "util/result.h"

namespace qv {

// Puts the bundle at `incoming` in place of the bundle at `app`, keeping the
// replaced one at `old`, so that at every instant a complete bundle stands
// at `app`: the new bundle is first brought next to `app` (renamed, or
// copied when it sits on another file system), then the two change places in
// one atomic exchange (renameat2 with RENAME_EXCHANGE). Only where the file
// system refuses the exchange does it fall back to two moves, rolling the
// first back when the second fails. Returns whether the new bundle is in
// place; on a failure (in the file domain, errno as its code) the bundle at
// `app` is the one that was there.
//
// `checkpoint` is called after each step that changes the disk (1: the new
// bundle sits beside `app`, 2: exchanged, 3: the old one renamed to `old`; on
// the fallback path 4: the old one moved aside, 5: the new one moved in).
Status swapBundles(const std::filesystem::path& app, const std::filesystem::path& incoming,
                   const std::filesystem::path& old,
                   const std::function<void(int)>& checkpoint = {});

// Test seam: whether swapBundles may try the atomic exchange at all.
void allowBundleExchange(bool allowed);

}  // namespace qv
