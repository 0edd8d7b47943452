#include <glib.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/app/application.h"
#include "platform/linux/glib/glib_log.h"

namespace {

// The program holds master passwords in its memory. Not dumpable, it leaves
// no core file when it crashes, and no other process of the same user can
// attach to it or read /proc/PID/mem. The web process extension makes the
// same choice from the same variable, which the web processes inherit.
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
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepMemoryPrivate();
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
  qv::gtk::Application app(static_cast<int>(args.size()) - 1, args.data());
  qv::logStartStep("services built");
  return app.run();
}
