/*
 * Resolves the entry table on the first call and returns that same result afterwards, even a null
 * one.
 */
#include "platform/linux/network/network_module.h"

#include "platform/linux/glib/program_module.h"

namespace qv {

const NetworkModuleApi* NetworkModule::api() {
  if (tried_) return api_;
  tried_ = true;
  api_ = posix::programModuleApi<NetworkModuleApi>(path_, "quorvel_network_module", "Network module", &otherBuild_);
  if (api_) api_->setLogSink(logSink());
  return api_;
}

}  // namespace qv
