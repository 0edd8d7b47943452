#pragma once

#include <string>

namespace qv::gtk {

// How the web engine draws, decided by whether the machine gives this user
// a GPU. Composited drawing goes through OpenGL; without a GPU that the user
// may open (virtual machines, remote and headless desktops) Mesa draws it in
// software, with a thread per core and a shader compiler, for nothing a user
// sees. The views' settings (web_view_settings.cpp) then turn composited
// drawing off in the web process; this part does the same for the program's
// own process, whose engine would otherwise still make an OpenGL context at
// its first view for the buffers it shares with the web process.

// Whether `folder` (/dev/dri) holds a DRM render node that this user may
// open: a GPU the engine can draw with.
bool hasRenderNode(const std::string& folder);
// Whether this user has a GPU (a render node in /dev/dri), looked at once
// per process: the program's start and its views' settings ask alike.
bool userHasGpu();

// Without a GPU: the engine's buffers are shared without OpenGL
// (WEBKIT_DISABLE_DMABUF_RENDERER=1, unless the user's environment sets the
// variable). The engine reads it at its first view; set in the environment
// at the program's start, while it has no thread yet, and inherited by what
// it starts (their machine has no GPU either).
void shareBuffersWithoutGpuWhereThereIsNone();

}  // namespace qv::gtk
