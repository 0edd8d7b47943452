#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/glib/glib_poster.h"
#include "recording/recorder.h"
#include "util/lifetime.h"

namespace qv::gst {

class PipelineThread;

// One recording's capture through GStreamer: ximagesrc cropped to a monitor,
// 30 frames a second with the pointer (or a PipeWire stream that the
// desktop's screen-cast portal handed over), x264enc into a fragmented mp4mux into
// the file's descriptor (fdsink); pulsesrc on the default sink's monitor
// (system audio) and on the microphone source, each into an appsink that
// hands its buffers to the mixer on GStreamer's streaming threads. Bus
// messages arrive on the main loop. An error while recording ends the
// recording through `ended`, with the file closed after what was captured.
// The pipeline's state changes and events run on a thread of the capture's
// own: pipewiresrc waits in them for PipeWire (about 30 s for a node that
// does not exist or a descriptor that is no connection), and the main loop
// must not. A capture that goes leaves that thread to take its pipeline down
// and close its descriptors, and waits for none of it. The sound server's
// devices are asked for on that thread too, with a bound on the main loop:
// a server that takes the connection and never answers holds that thread
// (libpulse gives up after 30 s), and nothing else.
class GstCapture : public Capture {
 public:
  GstCapture();
  ~GstCapture() override;
  GstCapture(const GstCapture&) = delete;
  GstCapture& operator=(const GstCapture&) = delete;

  // The elements the pipeline is built from that are not installed, with
  // the screen from PipeWire (the portal) or from the X server.
  static std::vector<std::string> missingElements(bool pipeWire = false);
  // Whether this session's display can be captured (an X11 display).
  static bool screenCaptureAvailable();
  // Ahead of the first capture, on a pipeline thread of its own, and
  // returns at once: initialises GStreamer (its registry), makes and drops
  // each element a capture builds (the screen from PipeWire or from the X
  // server) and loads the sound server's device provider, which loads their
  // plug-ins and libraries. No element is started: nothing opens the
  // screen, the sound server or a file.
  static void prepareAhead(bool pipeWire);
  // Waits up to `bound` for every pipeline thread of the process to end
  // (each ends once its capture has gone and its pipeline is down); whether
  // they all have. At exit the process waits so on its own, and ends without
  // its static destructors when one is still there.
  static bool pipelinesEnded(std::chrono::milliseconds bound);

  // Before start(): the screen comes from the PipeWire node `node` on the
  // remote `remote` (a connection to PipeWire that the portal opened, which
  // stays the caller's: the capture reads a copy of its own) instead of the
  // X server.
  void usePipeWire(int remote, std::uint32_t node);
  // The PipeWire node has gone (the portal ended the cast): a stop must not
  // wait for pipewiresrc to pass the end of stream on, and a start that
  // comes after fails.
  void sourceGone() { sourceGone_ = true; }

  // Asks the sound server for its microphone on the pipeline thread; `done`
  // follows on the main loop within a few seconds, answered or not.
  void prepare(std::function<void(Status)> done) override;
  void cancelPrepare() override;
  // The microphone that prepare() learnt: none before it, or when the sound
  // server did not answer in time.
  std::optional<std::string> findMicrophone() override;
  std::optional<ScreenArea> screenUnderPointer() override;
  void start(UniqueFd file, const ScreenArea& area, const std::optional<std::string>& microphone,
             PcmMixer& mixer, Events events, std::function<void(Status)> done) override;
  void stop() override;

 private:
  struct AudioTap;
  // What the sound server names: the microphone and the system audio (the
  // default sink's monitor).
  struct SoundDevices {
    std::optional<std::string> microphone;
    std::string monitor;
  };
  // Lists the sound server's devices on the pipeline thread. `then` runs on
  // the main loop with them, or with none once the server has taken longer
  // than its bound; a question asked while another waits replaces it.
  void askSoundServer(std::function<void(std::optional<SoundDevices>)> then);
  void soundAnswered(SoundDevices devices);
  static gboolean sound_wait_cb(gpointer self);
  void dropSoundQuestion();
  void build(const ScreenArea& area, const std::optional<std::string>& microphone,
             PcmMixer& mixer, const std::string& systemMonitor);
  static gboolean bus_cb(GstBus* bus, GstMessage* message, gpointer self);
  static GstFlowReturn new_sample_cb(GstElement* sink, gpointer tap);
  struct FileEvent;
  static GstPadProbeReturn file_end_cb(GstPad* pad, GstPadProbeInfo* info, gpointer end);
  static GstPadProbeReturn first_write_cb(GstPad* pad, GstPadProbeInfo* info, gpointer first);
  // The muxer wrote the file's first bytes: the start has ended.
  void firstWritten();
  // `fileClosed`, once for each start.
  void reportFileClosed();
  void finishStart(Status outcome);
  void teardown();
  void closeFile();
  std::string describeFailure(GstObject* source, const GError* error) const;
  bool onFileSide(GstObject* source) const;

  void stateChangeFailed();

  GstElement* pipeline_ = nullptr;
  GstElement* screen_ = nullptr;       // owned by the pipeline
  // The PipeWire node, and the copy of the remote that pipewiresrc reads,
  // kept open until the pipeline that reads it is down.
  std::optional<std::uint32_t> node_;
  std::shared_ptr<UniqueFd> remote_;
  GstElement* sink_ = nullptr;         // owned by the pipeline
  std::vector<GstElement*> fileSide_;  // between the screen and the file
  UniqueFd file_;
  guint busWatch_ = 0;
  std::vector<std::shared_ptr<AudioTap>> taps_;
  std::unique_ptr<PipelineThread> thread_;
  glib::GlibPoster mainLoop_;
  Events events_;
  std::function<void(Status)> startDone_;
  std::function<void(std::optional<SoundDevices>)> soundThen_;
  guint soundWait_ = 0;
  std::optional<std::string> microphone_;
  std::function<void(Status)> prepareDone_;
  bool playing_ = false;  // the first picture is in the file
  bool stopping_ = false;  // the end of stream has been sent
  bool closed_ = false;
  bool fileReported_ = false;
  bool sourceGone_ = false;
  Lifetime lifetime_;
};

}  // namespace qv::gst
