#include "platform/linux/glib/subprocess_runner.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/glib/spawn.h"
#include "util/log.h"

namespace qv::glib {
namespace {

// How much of a program's last output goes into the record of its exit.
constexpr std::size_t kOutputTail = 2048;

// One program's run: its output read from a pipe as it comes, each line
// logged, the last lines kept for the record of its exit. A program may
// leave a child (a server) holding the pipe: its output keeps flowing into
// the log until it closes the pipe, and is not cut off while this program
// runs, which would kill the writer with SIGPIPE. A server must still detach
// from its launcher's output, as the launch script's contract says: once
// this program has ended nobody reads the pipe.
struct Run {
  std::string program;
  std::string args;
  int out = -1;  // the pipe's end, owned; non-blocking
  std::string partial;
  std::string tail;

  ~Run() {
    if (out >= 0) close(out);
  }

  void line(std::string text) {
    if (text.empty()) return;
    logInfo(program + ": " + text);
    tail += text;
    tail += '\n';
    if (tail.size() > kOutputTail) tail.erase(0, tail.size() - kOutputTail);
  }

  // Reads what the pipe holds now; false at its end.
  bool drain() {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n > 0) {
        partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
          line(partial.substr(0, end));
          partial.erase(0, end + 1);
        }
        continue;
      }
      if (wouldBlock) return true;
      line(std::exchange(partial, {}));
      return false;
    }
  }
};

gboolean readable_cb(gint, GIOCondition, gpointer data) {
  return (*static_cast<std::shared_ptr<Run>*>(data))->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void drop_run_cb(gpointer data) { delete static_cast<std::shared_ptr<Run>*>(data); }

struct Wait {
  std::shared_ptr<Run> run;
  std::function<void(bool)> done;
  std::weak_ptr<bool> runner;  // expired once the runner has gone
};

void exited_cb(GPid pid, gint status, gpointer data) {
  g_spawn_close_pid(pid);
  auto& wait = *static_cast<Wait*>(data);
  if (wait.runner.expired()) return;
  Run& run = *wait.run;
  bool exited = WIFEXITED(status);
  bool ok = exited && WEXITSTATUS(status) == 0;
  // What it wrote before it ended is in the pipe already.
  if (run.out >= 0) run.drain();
  LogFields fields{{"PROGRAM", run.program}, {"ARGUMENTS", run.args}};
  if (exited) {
    fields.push_back({"EXIT_STATUS", std::to_string(WEXITSTATUS(status))});
  } else if (WIFSIGNALED(status)) {
    fields.push_back({"SIGNAL", std::to_string(WTERMSIG(status))});
  }
  if (ok) {
    logDebug(run.program + " ended", fields);
  } else {
    fields.push_back({"OUTPUT", run.tail});
    logError(run.program + " failed", fields);
  }
  wait.done(ok);
}

void drop_wait_cb(gpointer data) { delete static_cast<Wait*>(data); }

// Starts argv with standard output and error into `out` (see spawnProgram).
int spawn(const std::vector<const char*>& argv, int out, pid_t* pid) {
  return spawnProgram(argv, {{out, STDOUT_FILENO}, {out, STDERR_FILENO}}, pid);
}

}  // namespace

void SubprocessRunner::run(const std::vector<std::string>& argv, std::function<void(bool)> done) {
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  auto run = std::make_shared<Run>();
  // "/bin/sh script": the script names the run.
  std::size_t named = argv.size() > 1 && argv[0] == "/bin/sh" ? 1 : 0;
  if (!argv.empty()) {
    gchar* base = g_path_get_basename(argv[named].c_str());
    run->program = base;
    g_free(base);
  }
  for (std::size_t i = named + 1; i < argv.size(); ++i)
    run->args += (i > named + 1 ? " " : "") + argv[i];

  int fds[2];
  pid_t pid = 0;
  int error = argv.empty() ? EINVAL : pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
  if (!error) {
    error = spawn(args, fds[1], &pid);
    close(fds[1]);
    if (error) close(fds[0]);
  }
  if (error) {
    logError("Cannot start " + run->program, {{"PROGRAM", run->program},
                                              {"ARGUMENTS", run->args},
                                              {"ERROR", std::strerror(error)}});
    done(false);
    return;
  }
  g_unix_set_fd_nonblocking(fds[0], TRUE, nullptr);
  run->out = fds[0];
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                     readable_cb, new std::shared_ptr<Run>(run), drop_run_cb);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, exited_cb, new Wait{run, std::move(done), alive_},
                         drop_wait_cb);
}

}  // namespace qv::glib
