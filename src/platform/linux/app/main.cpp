#include <glib.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/app/application.h"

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
  qv::gtk::Application app(argc, argv);
  return app.run();
}
