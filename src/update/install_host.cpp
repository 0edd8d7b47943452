#include "update/install_host.h"

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "util/spawn.h"

namespace qv {
namespace {

// Starts the program with standard input, output and error on /dev/null
// and no other descriptor of ours: the installation after the quit must not
// hold a socket, a pipe or a lock of the program that it outlives.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, bool newSession) {
  std::vector<const char*> argv{program.c_str()};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = spawnProgram(argv, {{kNull, STDOUT_FILENO}, {kNull, STDERR_FILENO}}, &pid,
                           {.newSession = newSession});
  return error == 0 ? pid : -1;
}

}  // namespace

// Gives the exit status, or 128 plus the signal number, so a child killed by signal 9 gives 137. A
// failure to start or to wait gives -1.
int runProgram(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = spawn(program, args, false);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal arriving here only interrupts the wait; the child still has to be collected.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool LinuxInstallHost::isWritable(const std::string& path) const { return ::access(path.c_str(), W_OK) == 0; }

bool LinuxInstallHost::onReadOnlyFileSystem(const std::string& path) const {
  struct statvfs info {};
  // A path that cannot be queried counts as not read-only.
  return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

std::optional<std::string> LinuxInstallHost::getenv(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool LinuxInstallHost::spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  // True means only that the child started; its exit status is not collected here.
  return spawn(program, args, true) > 0;
}

long LinuxInstallHost::processId() const { return static_cast<long>(::getpid()); }

bool canInstallFrom(const std::string& bundle, const InstallHost& host) {
  if (bundle.empty()) return false;
  if (bundle.find("/AppTranslocation/") != std::string::npos) return false;
  if (bundle.rfind("/Volumes/", 0) == 0) return false;
  // An AppImage runs from a read-only mount under a random name that is
  // gone when it exits; replacing that would update nothing.
  if (auto image = host.getenv("APPIMAGE"); image && !image->empty()) return false;
  if (bundle.find("/.mount_") != std::string::npos) return false;
  std::string folder = std::filesystem::path(bundle).parent_path().string();
  // The bundle can be a mount point of its own, so it is asked about separately from its folder.
  if (host.onReadOnlyFileSystem(folder) || host.onReadOnlyFileSystem(bundle)) return false;
  // The script sets the old bundle aside in this same folder, which needs write permission there.
  if (!host.isWritable(folder)) return false;
  return host.isWritable(bundle);
}

// Expects five arguments in order: process id, installed bundle, new bundle, swap program and
// mark. It polls up to 150 times, 0.1 seconds apart, so it goes on after about 15 seconds at the
// latest. Without the mark, or when the swap fails, it exits before launching anything. After a
// swap the mark is removed, the server script restarts from the new bundle, and the old bundle is
// deleted last. The shell's own process id in the old bundle's name keeps concurrent runs apart.
const char* installScript() {
  // The wait is for this process to end, so that nothing runs from the old
  // bundle while it goes; what is swapped in is decided by the mark and the
  // swap program's checks, never by how long a check might still take.
  return "PID=\"$1\"; APP=\"$2\"; NEW=\"$3\"; SWAP=\"$4\"; MARK=\"$5\"\n"
         "i=0; while /bin/kill -0 \"$PID\" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done\n"
         "[ -f \"$MARK\" ] || exit 1\n"
         "OLD=\"$(dirname \"$APP\")/.Quorvel-old-$$.app\"\n"
         "\"$SWAP\" \"$APP\" \"$NEW\" \"$OLD\" \"$MARK\" || exit 1\n"
         "/bin/rm -f \"$MARK\"\n"
         "/bin/sh \"$APP/Contents/Resources/launch.sh\" --restart --no-open\n"
         "/bin/rm -rf \"$OLD\"";
}

}  // namespace qv
