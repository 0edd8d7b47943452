// The program's executable. It loads the C library alone (the C++ library
// is linked in), then the rest of the program from libquorvel-app.so: GTK,
// WebKitGTK and some 170 libraries, 45 ms of the dynamic linker's symbol
// lookups. The launch script takes the longest of a first start, the start
// of its server: started here, before that load, it runs during all of it.
// Whether this copy is the first is the application's to find out, on the
// session bus; a second copy's run finds the server answering and ends at
// once.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/open_at_login.h"
#include "platform/linux/app/app_entry.h"
#include "util/spawn.h"

extern char** environ;

namespace {

// The bundle's Contents folder, from the executable's own path
// (Contents/bin/quorvel); empty when that cannot be read.
std::string contentsFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string exe(path, static_cast<std::size_t>(length));
  auto bin = exe.rfind('/');
  auto contents = bin == std::string::npos || bin == 0 ? std::string::npos : exe.rfind('/', bin - 1);
  return contents == std::string::npos ? std::string() : exe.substr(0, contents);
}

// Our environment without the desktop's start-up token, which is the
// window's to take (GTK takes it out of the environment when it starts,
// after the script has started): a program that the script starts must not
// take it.
std::vector<char*> scriptEnvironment() {
  std::vector<char*> variables;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "DESKTOP_STARTUP_ID=", 19) == 0 ||
        std::strncmp(*entry, "XDG_ACTIVATION_TOKEN=", 21) == 0) {
      continue;
    }
    variables.push_back(*entry);
  }
  variables.push_back(nullptr);
  return variables;
}

// Starts "/bin/sh SCRIPT --no-open" as the application would, its output
// into a pipe that the application reads once it runs. Nothing is started
// when that fails: the application then starts the script itself.
QvLaunchedAhead launchAhead(const std::string& script) {
  QvLaunchedAhead ahead{0, -1, nullptr};
  int fds[2];
  if (access(script.c_str(), R_OK) != 0 || pipe2(fds, O_CLOEXEC) != 0) return ahead;
  std::vector<const char*> argv{"/bin/sh", script.c_str(), "--no-open", nullptr};
  std::vector<char*> environment = scriptEnvironment();
  pid_t pid = 0;
  int error = qv::spawnProgram(argv, {{fds[1], STDOUT_FILENO}, {fds[1], STDERR_FILENO}}, &pid,
                               {.environment = environment.data()});
  close(fds[1]);
  if (error) {
    close(fds[0]);
    return ahead;
  }
  ahead.pid = pid;
  ahead.output = fds[0];
  ahead.script = strdup(script.c_str());  // for the process's life
  return ahead;
}

// Whether the script is started here: not for a start at log-in
// (OpenAtLogin's argument), which has nothing to do while the program runs
// and must not start a server that the user stopped, and not without a
// display, where GTK cannot start and the program ends at once.
bool launchesAhead(int argc, char** argv) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], qv::OpenAtLogin::kHiddenArgument) == 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string contents = contentsFolder();
  if (contents.empty()) {
    std::fprintf(stderr, "quorvel: cannot find the program's own folder (/proc/self/exe)\n");
    return 1;
  }
  QvLaunchedAhead ahead{0, -1, nullptr};
  if (launchesAhead(argc, argv)) ahead = launchAhead(contents + "/Resources/launch.sh");
  // Local: the program's symbols stay its own, as the modules' do.
  std::string library = contents + "/lib/" + kAppLibrary;
  void* app = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* entry = app ? reinterpret_cast<int (*)(int, char**, const QvLaunchedAhead*)>(dlsym(app, kAppEntry)) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "quorvel: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  return entry(argc, argv, &ahead);
}
