#pragma once

#include <functional>
#include <memory>

#include "app/quit_flow.h"
#include "platform/linux/recording/recording_shell.h"

namespace qv::gtk {

// The recording as the quit flow sees it; the recording side is built at
// the first activation, and before that nothing records. A recording that is
// still starting counts as running: the server must stay, and a quit waits
// for the start and then stops it.
class ShellRecording : public ActiveRecording {
 public:
  // `shell` is the application's slot of the recording side, empty until it
  // is built.
  explicit ShellRecording(std::unique_ptr<RecordingShell>& shell) : shell_(shell) {}
  bool running() const override;
  void stop(std::function<void()> finished) override;

 private:
  std::unique_ptr<RecordingShell>& shell_;
};

}  // namespace qv::gtk
