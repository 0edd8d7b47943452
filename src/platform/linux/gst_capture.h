#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include "recording/recorder.h"

namespace qv::gtk {

// One recording's capture through GStreamer: ximagesrc cropped to a monitor,
// 30 frames a second with the pointer, x264enc into mp4mux into the file;
// pulsesrc on the default sink's monitor (system audio) and on the default
// source (microphone), each into an appsink that hands its buffers to the
// mixer on GStreamer's streaming threads. Bus messages arrive on the main loop.
class GstCapture : public Capture {
 public:
  GstCapture();
  ~GstCapture() override;
  GstCapture(const GstCapture&) = delete;
  GstCapture& operator=(const GstCapture&) = delete;

  // The elements the pipeline is built from that are not installed.
  static std::vector<std::string> missingElements();
  // Whether this session's display can be captured (an X11 display).
  static bool screenCaptureAvailable();

  bool microphoneAvailable() override;
  std::optional<ScreenArea> screenUnderPointer() override;
  void start(const std::string& file, const ScreenArea& area, bool microphone, PcmMixer& mixer,
             Events events, std::function<void(std::optional<ApiError>)> done) override;
  void stop() override;

 private:
  struct AudioTap;
  static gboolean bus_cb(GstBus* bus, GstMessage* message, gpointer self);
  static GstFlowReturn new_sample_cb(GstElement* sink, gpointer tap);
  void finishStart(std::optional<ApiError> error);
  void teardown();

  GstElement* pipeline_ = nullptr;
  guint busWatch_ = 0;
  std::vector<AudioTap*> taps_;
  Events events_;
  std::function<void(std::optional<ApiError>)> startDone_;
  bool playing_ = false;
  bool closed_ = false;
};

}  // namespace qv::gtk
