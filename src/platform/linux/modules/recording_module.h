#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/modules/program_module.h"
#include "recording/recording_uplink.h"
#include "util/defaults.h"
#include "util/log.h"
#include "util/poster.h"

namespace qv {

// The entry points of the recording module
// (Contents/lib/libquorvel-recording.so): the recorder, its capture
// (GStreamer, from the X server or through the screen-cast portal) and its
// way to the server (the HTTP client and the uploads), with the libraries
// they need (GStreamer, libcurl and its TLS stack, libsoxr). Most runs never
// record, and a start needs none of them: the program loads the module the
// first time it asks about the capture or records.
struct RecordingModuleApi {
  // The module's build (buildId()), first in every build's table: the
  // program uses the table only when it is its own build's.
  const char* buildId = nullptr;
  // The program's log sink, for the module's own records.
  void (*setLogSink)(LogSink* sink) = nullptr;
  std::vector<std::string> (*missingCaptureElements)() = nullptr;
  bool (*screenCaptureAvailable)() = nullptr;
  std::unique_ptr<RecordingUplink> (*makeRecordingUplink)(MainLoopPoster& mainLoop,
                                                          std::function<std::string()> base,
                                                          Defaults& defaults) = nullptr;
  // Gets the capture ready ahead of the first recording, on a thread of the
  // capture's own, and returns at once: GStreamer and its registry, the
  // capture's elements made once and dropped (their plug-ins loaded).
  // Nothing is started that opens the screen, the sound server or a file.
  // Any thread.
  void (*prepareCapture)() = nullptr;
};

// The recording module at `path`, loaded on first use. Main thread only.
class RecordingModule : public posix::ProgramModule<RecordingModuleApi> {
 public:
  static constexpr const char* kFileName = "libquorvel-recording.so";

  explicit RecordingModule(std::string path);
  ~RecordingModule();

  // Once the first page is in: at the main loop's next idle moment, loads
  // the module and prepares the capture off the main thread, so that the
  // first recording starts as fast as the later ones. Once at the most.
  void prepareAhead();

 private:
  static gboolean prepare_cb(gpointer self);

  guint idle_ = 0;
  bool asked_ = false;
};

}  // namespace qv

extern "C" const qv::RecordingModuleApi* quorvel_recording_module();
