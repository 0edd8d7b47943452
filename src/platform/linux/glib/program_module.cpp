/*
 * Opens a shared object, looks up one symbol in it, and logs load, lookup and version failures
 * under the caller's label.
 */
#include "platform/linux/glib/program_module.h"

#include <dlfcn.h>

#include "util/log.h"

namespace qv::posix {

void* programModuleEntry(const std::string& path, const char* symbol, const char* what) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a later
  // call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = dlerror();
    logError(std::string(what) + " not loaded", {{"PATH", path}, {"ERROR", error ? error : ""}});
    return nullptr;
  }
  void* entry = dlsym(module, symbol);
  if (!entry) logError(std::string(what) + " lacks its entry point", {{"PATH", path}, {"SYMBOL", symbol}});
  return entry;
}

void programModuleMismatch(const std::string& path, const char* what) {
  logError(std::string(what) + " is from another build", {{"PATH", path}});
}

}  // namespace qv::posix
