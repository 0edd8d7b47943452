/*
 * Probes for a render node the user can open and, finding none, sets an environment variable for
 * the engine.
 */
#include "platform/linux/window/engine_drawing.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qv::gtk {

bool hasRenderNode(const std::string& folder) {
  std::error_code error;
  // Given an error code, a folder that cannot be opened yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with("renderD") && access(entry.path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

bool userHasGpu() {
  static const bool has = hasRenderNode("/dev/dri");
  return has;
}

void shareBuffersWithoutGpuWhereThereIsNone() {
  if (!userHasGpu()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace qv::gtk
