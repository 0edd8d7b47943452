// The recording module's one entry point (libquorvel-recording.so): the
// recorder with its capture, and its HTTP client and uploads. The program
// loads the module the first time it asks about the capture or records; see
// RecordingModule.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/capture/gst_capture.h"
#include "platform/linux/capture/portal_capture.h"
#include "platform/linux/modules/recording_module.h"
#include "server/api_client.h"
#include "server/http/curl_transport.h"
#include "server/http/upload_worker.h"
#include "util/build_id.h"

namespace qv {
namespace {

class Uplink : public RecordingUplink {
 public:
  Uplink(MainLoopPoster& mainLoop, std::function<std::string()> base, Defaults& defaults)
      : transport_(mainLoop), api_(std::move(base), transport_), uploads_(mainLoop), defaults_(defaults) {}

  std::unique_ptr<RecordingSession> newSession(Clock& clock) override {
    std::unique_ptr<Capture> capture;
    if (glib::portalCaptureWanted()) {
      capture = std::make_unique<glib::PortalCapture>(defaults_);
    } else {
      capture = std::make_unique<gst::GstCapture>();
    }
    return std::make_unique<Recorder>(clock, api_, uploads_, std::move(capture));
  }

 private:
  // Destroyed in reverse: the uploads' thread before the client it uses.
  CurlTransport transport_;
  ApiClient api_;
  UploadWorker uploads_;
  Defaults& defaults_;
};

std::unique_ptr<RecordingUplink> makeRecordingUplink(MainLoopPoster& mainLoop, std::function<std::string()> base,
                                                     Defaults& defaults) {
  return std::make_unique<Uplink>(mainLoop, std::move(base), defaults);
}

std::vector<std::string> missingCaptureElements() {
  return gst::GstCapture::missingElements(glib::portalCaptureWanted());
}

void prepareCapture() {
  // On the loading thread: GDK's default display is set once, at start,
  // and stays while the program runs, so asking which kind it is races
  // with no write.
  gst::GstCapture::prepareAhead(glib::portalCaptureWanted());
}

bool screenCaptureAvailable() { return gst::GstCapture::screenCaptureAvailable() || glib::portalCaptureWanted(); }

}  // namespace
}  // namespace qv

extern "C" __attribute__((visibility("default"))) const qv::RecordingModuleApi* quorvel_recording_module() {
  static const qv::RecordingModuleApi api{
      .buildId = qv::buildId(),
      .setLogSink = &qv::setLogSink,
      .missingCaptureElements = &qv::missingCaptureElements,
      .screenCaptureAvailable = &qv::screenCaptureAvailable,
      .makeRecordingUplink = &qv::makeRecordingUplink,
      .prepareCapture = &qv::prepareCapture,
  };
  return &api;
}
