// The network module's one entry point (libquorvel-network.so): the updater
// with its HTTP transport and installer, and the recording's HTTP client,
// uploads, recorder and capture. The program loads the module the first
// time it checks for an update or records; see NetworkModule.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/network/desktop_proxy.h"
#include "platform/linux/network/network_module.h"
#include "platform/linux/recording/gst_capture.h"
#include "platform/linux/recording/portal_capture.h"
#include "server/api_client.h"
#include "server/http/curl_transport.h"
#include "server/http/upload_worker.h"
#include "update/curl_transport.h"
#include "update/install_host.h"
#include "update/updater.h"
#include "util/build_id.h"

namespace qv {
namespace {

// The updater with the transport and the installer it is made with, which
// live exactly as long as it does.
struct UpdaterParts {
  explicit UpdaterParts(Updater::Setup setup) : updater(withServices(std::move(setup))) {}

  Updater::Setup withServices(Updater::Setup setup) {
    setup.transport = &transport;
    setup.host = &host;
    return setup;
  }

  // The feed and the archive go through the desktop's proxy as the user set it.
  CurlUpdateTransport transport{glib::desktopProxy};
  LinuxInstallHost host;
  Updater updater;  // last: made from the two above
};

DeferredUpdater::Made makeUpdater(const UpdaterConfig& config) {
  Updater::Setup setup;
  setup.info = config.info;
  setup.bundle = config.bundle;
  setup.staging = Updater::stagingIn(config.caches);
  setup.defaults = config.defaults;
  setup.post = config.post;
  setup.swapTool = config.swapTool;
  auto parts = std::make_shared<UpdaterParts>(std::move(setup));
  // The service shares the parts' lifetime.
  std::shared_ptr<UpdateService> service(parts, &parts->updater);
  return {std::move(service), {}};
}

class Uplink : public RecordingUplink {
 public:
  Uplink(MainLoopPoster& mainLoop, std::function<std::string()> base, Defaults& defaults)
      : transport_(mainLoop), api_(std::move(base), transport_), uploads_(mainLoop), defaults_(defaults) {}

  std::unique_ptr<RecordingSession> newSession(Clock& clock, std::function<void(const std::string&)> log) override {
    std::unique_ptr<Capture> capture;
    if (glib::portalCaptureWanted()) {
      capture = std::make_unique<glib::PortalCapture>(defaults_);
    } else {
      capture = std::make_unique<gst::GstCapture>();
    }
    auto recorder = std::make_unique<Recorder>(clock, api_, uploads_, std::move(capture));
    recorder->setLog(std::move(log));
    return recorder;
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

bool screenCaptureAvailable() { return gst::GstCapture::screenCaptureAvailable() || glib::portalCaptureWanted(); }

}  // namespace
}  // namespace qv

extern "C" __attribute__((visibility("default"))) const qv::NetworkModuleApi* quorvel_network_module() {
  static const qv::NetworkModuleApi api{
      .buildId = qv::buildId(),
      .setLogSink = &qv::setLogSink,
      .makeUpdater = &qv::makeUpdater,
      .missingCaptureElements = &qv::missingCaptureElements,
      .screenCaptureAvailable = &qv::screenCaptureAvailable,
      .makeRecordingUplink = &qv::makeRecordingUplink,
  };
  return &api;
}
