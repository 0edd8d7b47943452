#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"
#include "util/translate.h"

namespace qv {

// "Open at Login": the XDG autostart entry of this copy,
// `<autostart folder>/<app id>.desktop`, which the session starts at login
// with kHiddenArgument: the program then starts its server and builds its
// window without showing it, behind the tray. Plain file operations, on the
// main thread; the files are a few hundred bytes.
class OpenAtLogin {
 public:
  static constexpr const char* kAction = "open-at-login";
  static constexpr const char* kTitle = N_("Open at Login");
  // The start argument of the entry.
  static constexpr const char* kHiddenArgument = "--hidden";
  // Names the bundle that wrote the entry, as the copy's desktop entry does.
  static constexpr const char* kBundleKey = "X-Quorvel-Bundle";

  struct Copy {
    std::string appId;    // the entry is <appId>.desktop
    std::string bundle;   // this copy's bundle folder
    std::string program;  // what the entry starts: this copy's executable, or the package's program
    std::string icon;     // a file, or a name of the icon theme
  };

  // `folder`: the user's autostart folder ($XDG_CONFIG_HOME/autostart).
  OpenAtLogin(std::filesystem::path folder, Copy copy);

  const std::filesystem::path& entryPath() const { return entry_; }
  // The entry this copy writes; none for paths that no entry carries.
  std::optional<std::string> entryText() const;
  // Whether the entry is a plain file that starts this copy (its Exec is
  // this copy's) and that the desktop has not been told to skip (Hidden,
  // X-GNOME-Autostart-enabled=false). Another copy's entry is off.
  bool enabled() const;
  // On: writes the entry atomically over whatever has its name (another
  // copy's entry, a link, which is replaced and never followed), creating
  // the folder. Off: removes the entry when it is this copy's (its bundle
  // key or its Exec); another one stays.
  Status setEnabled(bool on);

 private:
  std::optional<std::string> exec() const;

  std::filesystem::path folder_;
  std::filesystem::path entry_;
  Copy copy_;
};

}  // namespace qv
