#include "platform/linux/modules/recording_module.h"

namespace qv {

RecordingModule::RecordingModule(std::string path)
    : ProgramModule(std::move(path), "quorvel_recording_module", "Recording module") {}

}  // namespace qv
