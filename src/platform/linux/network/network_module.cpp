#include "platform/linux/network/network_module.h"

#include <dlfcn.h>

namespace qv {

const NetworkModuleApi* NetworkModule::api() {
  if (tried_) return api_;
  tried_ = true;
  // Local: the module's symbols (its own copies of the program's libraries
  // among them) stay its own. Never unloaded: threads and objects it made
  // live as long as the process.
  void* module = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = dlerror();
    logError("Network module not loaded", {{"PATH", path_}, {"ERROR", error ? error : ""}});
    return nullptr;
  }
  auto entry = reinterpret_cast<decltype(&quorvel_network_module)>(dlsym(module, "quorvel_network_module"));
  const NetworkModuleApi* api = entry ? entry() : nullptr;
  if (!api || api->version != NetworkModuleApi::kVersion) {
    logError("Network module is from another build", {{"PATH", path_}});
    return nullptr;
  }
  api->setLogSink(logSink());
  api_ = api;
  return api_;
}

}  // namespace qv
