#pragma once

namespace qv {

// The page script injected at document start into every main-frame document:
// the call interface (window.quorvelDesktop.call), the download grabber for
// in-memory files, and the update banner. Built from shim.js.
extern const char* const kShimScript;

}  // namespace qv
