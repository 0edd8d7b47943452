#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/notifier.h"
#include "util/translate.h"

namespace qv {

// Whether the bundle on disk is still the build that runs. A package upgrade
// or an installation in place replaces the bundle under the running
// program, whose parts loaded from then on (the modules, each new web
// process's extension) are of another build and refused; the user is told,
// once, that a restart brings the new version. Main thread only.
class BuildWatch {
 public:
  static constexpr const char* kNotice = "restart-to-update";
  static constexpr const char* kUpdatedText =
      N_("Quorvel was updated. Restart it to use the new version.");
  // The application action that restarts the program (the notice's).
  static constexpr const char* kRestartAction = "restart";

  // `ownId` is the running build's identifier; `readStamp` reads the one of
  // the bundle on disk, none while it cannot be read.
  BuildWatch(std::string ownId, std::function<std::optional<std::string>()> readStamp,
             Notifier& notifier)
      : ownId_(std::move(ownId)), readStamp_(std::move(readStamp)), notifier_(notifier) {}

  // Looks at the bundle's stamp. One that cannot be read says nothing: the
  // bundle may be between the two moves of its replacement, or gone.
  void check();
  // A part of the program was refused for being of another build.
  void partRefused();
  // Whether the program knows itself outdated by the bundle on disk.
  bool updated() const { return updated_; }

 private:
  void tell();

  std::string ownId_;
  std::function<std::optional<std::string>()> readStamp_;
  Notifier& notifier_;
  bool updated_ = false;
};

}  // namespace qv
