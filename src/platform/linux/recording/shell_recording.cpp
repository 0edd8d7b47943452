/*
 * Answers the quit flow from the recording controls, or at once while the shell slot is empty.
 */
#include "platform/linux/recording/shell_recording.h"

#include <utility>

namespace qv::gtk {

bool ShellRecording::running() const { return shell_ && shell_->controls().startingOrRunning(); }

void ShellRecording::stop(std::function<void()> finished) {
  if (!shell_) return finished();
  shell_->controls().stopForQuit(std::move(finished));
}

}  // namespace qv::gtk
