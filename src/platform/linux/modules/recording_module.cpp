#include "platform/linux/modules/recording_module.h"

namespace qv {

RecordingModule::RecordingModule(std::string path)
    : ProgramModule(std::move(path), "quorvel_recording_module", "Recording module") {}

RecordingModule::~RecordingModule() {
  if (idle_) g_source_remove(idle_);
}

void RecordingModule::prepareAhead() {
  if (std::exchange(asked_, true)) return;
  // Idle priority: whatever the page's load left for the main loop (its
  // first frames, the tray) comes first.
  idle_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, prepare_cb, this, nullptr);
}

gboolean RecordingModule::prepare_cb(gpointer data) {
  auto* self = static_cast<RecordingModule*>(data);
  self->idle_ = 0;
  self->loadAhead([](const RecordingModuleApi& api) {
    if (api.prepareCapture) api.prepareCapture();
  });
  return G_SOURCE_REMOVE;
}

}  // namespace qv
