// The program's executable. It links GLib alone and loads the rest of the
// program (WebKitGTK, GTK and some 170 libraries, 45 ms of the dynamic
// linker's symbol lookups) from libquorvel-app.so. The launch script takes
// the longest of a first start, the start of its server: started here,
// before that load, it runs during all of it.

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/app/app_entry.h"
#include "platform/linux/window/engine_drawing.h"
#include "util/spawn.h"

extern char** environ;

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

// The window opens with a dark title bar, which makes GTK load its theme a
// second time, dark, after loading it light when it starts: tens of
// milliseconds of a start. GTK reads settings files from the configuration
// folders, and GLib takes those folders from the environment once: the
// bundle's folder (Resources/gtk-start), whose settings prefer the dark
// theme, goes first for this process only. The environment is put back at
// once, before any thread or child process (here, before the session bus's
// thread), so that nothing started from here (the launch script, a browser)
// sees the folder.
void preferDarkThemeFromTheStart(const std::string& resources) {
  const char* old = g_getenv("XDG_CONFIG_DIRS");
  std::optional<std::string> saved;
  if (old) saved = old;
  std::string dirs = resources + "/gtk-start:" + (saved && !saved->empty() ? *saved : "/etc/xdg");
  g_setenv("XDG_CONFIG_DIRS", dirs.c_str(), TRUE);
  g_get_system_config_dirs();  // taken now, and kept
  if (saved) {
    g_setenv("XDG_CONFIG_DIRS", saved->c_str(), TRUE);
  } else {
    g_unsetenv("XDG_CONFIG_DIRS");
  }
}

// Whether no copy of the program owns its name on the session bus: this
// one is then the first, whose start runs the launch script. Without a bus
// the program runs as a first instance too. The application takes the same
// shared connection later: it is kept.
bool firstInstance() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return true;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", QUORVEL_APP_ID), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return true;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return !owned;
}

// Our environment without the desktop's start-up token, which is the
// window's to take (GTK removes it from the environment when it starts,
// before the script ran in earlier builds): a program that the script
// starts must not take it.
std::vector<char*> scriptEnvironment() {
  std::vector<char*> variables;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "DESKTOP_STARTUP_ID=", 19) == 0 || std::strncmp(*entry, "XDG_ACTIVATION_TOKEN=", 21) == 0)
      continue;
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

}  // namespace

int main(int argc, char** argv) {
  keepMemoryPrivate();
  std::error_code error;
  std::filesystem::path contents = std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path();
  if (error) {
    std::fprintf(stderr, "quorvel: cannot find the program's own folder: %s\n", error.message().c_str());
    return 1;
  }
  // What changes the environment comes first, while the process has one
  // thread: the session bus starts GDBus's.
  std::filesystem::path resources = contents / "Resources";
  if (std::filesystem::is_directory(resources, error)) preferDarkThemeFromTheStart(resources.string());
  qv::gtk::shareBuffersWithoutGpuWhereThereIsNone();
  QvLaunchedAhead ahead{0, -1, nullptr};
  if (firstInstance()) ahead = launchAhead((resources / "launch.sh").string());
  // Local: the program's symbols stay its own, as the modules' do.
  std::string library = (contents / "lib" / kAppLibrary).string();
  void* app = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* entry = app ? reinterpret_cast<int (*)(int, char**, const QvLaunchedAhead*)>(dlsym(app, kAppEntry)) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "quorvel: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  return entry(argc, argv, &ahead);
}
