// The update module's one entry point (libquorvel-update.so): the updater
// with its HTTP transport and installer. The program loads the module the
// first time it checks for an update or installs one; see UpdateModule.

#include <memory>
#include <utility>

#include "platform/linux/modules/desktop_proxy.h"
#include "platform/linux/modules/update_module.h"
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

}  // namespace
}  // namespace qv

extern "C" __attribute__((visibility("default"))) const qv::UpdateModuleApi* quorvel_update_module() {
  static const qv::UpdateModuleApi api{
      .buildId = qv::buildId(),
      .setLogSink = &qv::setLogSink,
      .makeUpdater = &qv::makeUpdater,
  };
  return &api;
}
