#pragma once

#include <string>

namespace qv::glib {

// The key that marks a desktop entry as written by a copy run from its
// folder: the copy's bundle folder.
inline constexpr const char* kCopyBundleKey = "X-Quorvel-Bundle";

// A copy run from a folder of the user's own installs its desktop entry,
// `<app id>.desktop` in the user's applications folder, pointing at itself:
// the desktop then knows the application (its launcher, its window's icon)
// and hands it `quorvel:` links. Never over an entry that is not a copy's
// (the user's own, or an installation under the user's data folder), nor
// where the system has one (an installed package, which a user entry of the
// same name would hide), nor over the entry of another copy that is still
// there. An entry of this copy is refreshed when it differs. Main loop; a
// few small file operations.
void installCopyDesktopEntry(const std::string& appId, const std::string& bundle, const std::string& executable,
                             const std::string& icon);

// Whether the user's or the system's applications folder holds the entry,
// and whether it is a copy's.
struct InstalledEntry {
  bool found = false;
  bool copys = false;
};
InstalledEntry installedDesktopEntry(const std::string& appId);

}  // namespace qv::glib
