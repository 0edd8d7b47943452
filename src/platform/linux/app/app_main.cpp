#include <glib.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/app/app_entry.h"
#include "platform/linux/app/application.h"
#include "platform/linux/glib/glib_log.h"
#include "platform/linux/window/engine_drawing.h"

namespace {

// The program holds master passwords in its memory. Not dumpable, it leaves
// no core file when it crashes, and no other process of the same user can
// attach to it or read /proc/PID/mem. The web process extension makes the
// same choice from the same variable, which the web processes inherit.
//
// The desktop portal identifies its caller through /proc/PID/root, which the
// kernel keeps from the user for a process that is not dumpable: it refuses
// every call of this program. The screen cast therefore talks to it from the
// bundle's portal helper, a process of its own that holds no secret. GTK's
// file dialogs go to the portal only where GTK_USE_PORTAL asks for it
// outside a sandbox: here they stay GTK's own, which work.
void keepMemoryPrivate() {
  const char* allow = std::getenv("QUORVEL_ALLOW_DEBUGGER");
  if (allow && std::strcmp(allow, "1") == 0) {
    g_log("quorvel", G_LOG_LEVEL_WARNING,
          "QUORVEL_ALLOW_DEBUGGER=1: the process stays dumpable; debuggers and core files can "
          "read master passwords from its memory");
    return;
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    g_log("quorvel", G_LOG_LEVEL_WARNING, "Could not make the process non-dumpable: %s",
          std::strerror(errno));
    return;
  }
  if (std::getenv("GTK_USE_PORTAL") && !g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) {
    g_log("quorvel", G_LOG_LEVEL_MESSAGE,
          "GTK_USE_PORTAL is not followed: the desktop portal refuses this program, which is not "
          "dumpable; file dialogs are GTK's own");
    g_unsetenv("GTK_USE_PORTAL");
  }
}

}  // namespace

// The program, once the executable has started the launch script.
extern "C" __attribute__((visibility("default"))) int qv_app_main(int argc, char** argv,
                                                                  const QvLaunchedAhead* ahead) {
  keepMemoryPrivate();
  // The process has one thread still: what the environment must hold for
  // the web engine is set now.
  qv::gtk::shareBuffersWithoutGpuWhereThereIsNone();
  // --verbose adds this program's debug records to the log; any other
  // argument keeps its meaning (the first is a link to open).
  bool verbose = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  // Static, and never unset: a worker thread may log while the process ends.
  static qv::glib::GlibLog log(verbose);
  qv::setLogSink(&log);
  qv::logStartStep("main");
  std::optional<qv::Server::StartedAhead> launched;
  if (ahead->pid > 0) launched = {{.pid = ahead->pid, .output = ahead->output}, ahead->script};
  qv::gtk::Application app(static_cast<int>(args.size()) - 1, args.data(), std::move(launched));
  qv::logStartStep("services built");
  return app.run();
}
