#pragma once

#include <memory>
#include <string>

#include "platform/linux/dock/status_notifier.h"
#include "platform/linux/modules/program_module.h"
#include "util/log.h"

namespace qv::glib {

// The entry points of the tray module (Contents/lib/libquorvel-tray.so):
// the StatusNotifier item and its D-Bus menu over GIO alone, loaded when the
// tray is built after the window.
struct TrayModuleApi {
  // The module's build (buildId()), first in every build's table: the
  // program uses the table only when it is its own build's.
  const char* buildId = nullptr;
  // The program's log sink, for the module's own records.
  void (*setLogSink)(LogSink* sink) = nullptr;
  // A new item, registered with the desktop's watcher whenever there is one.
  std::unique_ptr<StatusNotifier> (*create)(const StatusNotifierSetup& setup) = nullptr;
};

// The tray module at `path`, loaded at the first item made. Main thread
// only.
class TrayModule {
 public:
  static constexpr const char* kFileName = "libquorvel-tray.so";

  explicit TrayModule(std::string path);

  // A new item; none when the module cannot be loaded (logged once): a copy
  // without it has no tray item, as a desktop without a tray.
  std::unique_ptr<StatusNotifier> create(const StatusNotifierSetup& setup);

 private:
  posix::ProgramModule<TrayModuleApi> module_;
};

}  // namespace qv::glib

extern "C" const qv::glib::TrayModuleApi* quorvel_tray_module();
