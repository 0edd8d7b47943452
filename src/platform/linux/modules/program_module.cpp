/*
 * Opens the program's shared-object modules after comparing the build stamp in their files with
 * the program's own. The ordinary load and the quiet preload read that stamp through the same file
 * scan, but treat an unreadable file differently. Refusals for a foreign build, whether found in
 * the file or in a loaded table, end in one report that logs and calls the listener.
 */
#include "platform/linux/modules/program_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "util/build_id.h"
#include "util/log.h"

namespace qv::posix {
namespace {

std::function<void()>& otherBuildListener() {
  static std::function<void()> listener;
  return listener;
}

// The build stamp in the module's file, empty when it carries none; none
// when the file cannot be read (dlopen then says why).
std::optional<std::string> fileBuildId(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> id;
  // An empty file is left out because mmap fails on a zero length; it then counts as unreadable,
  // not as unstamped.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto size = static_cast<std::size_t>(st.st_size);
    void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (bytes != MAP_FAILED) {
      // Copied into `id` before the mapping goes. An empty string means read but unstamped, which
      // the caller refuses, while nullopt lets dlopen try.
      id = findBuildId(std::string_view(static_cast<const char*>(bytes), size)).value_or("");
      munmap(bytes, size);
    }
  }
  close(fd);
  return id;
}

}  // namespace

void* programModuleEntry(const std::string& path, const char* symbol, const char* what, bool* otherBuild) {
  if (otherBuild) *otherBuild = false;
  if (auto id = fileBuildId(path); id && *id != buildId()) {
    reportOtherBuild(path, what, id->empty() ? "none" : *id);
    if (otherBuild) *otherBuild = true;
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail here, where it is logged, instead of at its first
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

void* preloadProgramModule(const std::string& path, const char* symbol) {
  // Stricter than programModuleEntry: nullopt equals no build, so an unreadable file stops here
  // too.
  if (fileBuildId(path) != std::optional<std::string>(buildId())) return nullptr;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return module ? dlsym(module, symbol) : nullptr;
}

bool sameBuild(const char* id, const std::string& path, const char* what) {
  if (id && std::strcmp(id, buildId()) == 0) return true;
  reportOtherBuild(path, what, id ? id : "none");
  return false;
}

void reportOtherBuild(const std::string& path, const char* what, const std::string& theirs) {
  logError(std::string(what) + " is from another build: not used",
           {{"PATH", path}, {"BUILD", theirs}, {"OWN_BUILD", buildId()}});
  // Empty until a listener is set, and calling an empty std::function would throw.
  if (otherBuildListener()) otherBuildListener()();
}

void setOtherBuildListener(std::function<void()> listener) {
  otherBuildListener() = std::move(listener);
}

}  // namespace qv::posix
