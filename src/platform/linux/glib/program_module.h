#pragma once

#include <string>

namespace qv::posix {

// Loads one of the program's own modules (a shared object in the bundle's
// Contents/lib) and returns the address of its entry point `symbol`; null
// when either is missing, logged as `what`. Loaded local, so the module's
// symbols stay its own, and never unloaded: what it makes may live as long
// as the process.
void* programModuleEntry(const std::string& path, const char* symbol, const char* what);
// Logs a module whose table is from another build.
void programModuleMismatch(const std::string& path, const char* what);

// For a module whose entry point returns its table of functions: the table,
// or null when the module is missing or from another build (`Api::kVersion`
// differs from the table's `version`).
template <typename Api>
const Api* programModuleApi(const std::string& path, const char* symbol, const char* what) {
  auto entry = reinterpret_cast<const Api* (*)()>(programModuleEntry(path, symbol, what));
  const Api* api = entry ? entry() : nullptr;
  if (!api) return nullptr;
  if (api->version != Api::kVersion) {
    programModuleMismatch(path, what);
    return nullptr;
  }
  return api;
}

}  // namespace qv::posix
