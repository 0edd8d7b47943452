#include "platform/linux/glib/subprocess_runner.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "util/log.h"
#include "util/spawn.h"

namespace qv::glib {

// One program's run: its output read from a pipe as it comes, the last of
// it kept for the record of its exit.
struct SubprocessRunner::Run {
  std::string program;
  std::string args;
  int out = -1;  // the pipe's reading end, owned; non-blocking
  guint source = 0;
  std::string tail;
  std::size_t bytes = 0;  // all the output read

  ~Run() { stopReading(); }

  void stopReading() {
    if (source) g_source_remove(std::exchange(source, 0));
    if (out >= 0) close(std::exchange(out, -1));
  }

  // Reads what the pipe holds now, up to kReadPerTurn; false at its end.
  bool drain() {
    char buffer[64 * 1024];
    for (std::size_t turn = 0; turn < kReadPerTurn;) {
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      auto size = static_cast<std::size_t>(n);
      turn += size;
      bytes += size;
      // Only the tail is kept: a line of any length costs no more.
      std::string_view chunk(buffer, size);
      if (chunk.size() >= kOutputTail) {
        tail.assign(chunk.substr(chunk.size() - kOutputTail));
      } else {
        tail.append(chunk);
        if (tail.size() > kOutputTail) tail.erase(0, tail.size() - kOutputTail);
      }
    }
    return true;
  }

  // The kept output as the log shows it: from the first whole line when the
  // start was cut off.
  std::string lastOutput() const {
    if (bytes <= tail.size()) return tail;
    auto line = tail.find('\n');
    return line == std::string::npos || line + 1 == tail.size() ? tail : tail.substr(line + 1);
  }
};

namespace {

using Run = SubprocessRunner::Run;

gboolean readable_cb(gint, GIOCondition, gpointer data) {
  auto& run = **static_cast<std::shared_ptr<Run>*>(data);
  if (run.drain()) return G_SOURCE_CONTINUE;
  run.source = 0;  // removed by returning
  close(std::exchange(run.out, -1));
  return G_SOURCE_REMOVE;
}

void drop_run_cb(gpointer data) { delete static_cast<std::shared_ptr<Run>*>(data); }

// Hands the pipe of a run whose program has gone to a process that reads it
// to its end and drops what it reads; the run no longer reads it.
void handOver(Run& run) {
  if (run.out < 0) return;
  if (!run.drain()) {  // every writer has closed it
    run.stopReading();
    return;
  }
  std::vector<const char*> argv{"/bin/cat", nullptr};
  pid_t pid = 0;
  // The reading end is non-blocking for the main loop; cat waits for data.
  g_unix_set_fd_nonblocking(run.out, FALSE, nullptr);
  int error =
      spawnProgram(argv, {{run.out, STDIN_FILENO}, {kNull, STDOUT_FILENO}, {kNull, STDERR_FILENO}},
                   &pid, {.newSession = true});
  logDebug("The output of " + run.program + " is still held open: it is dropped from now on",
           {{"PROGRAM", run.program}, {"ERROR", error ? std::strerror(error) : ""}});
  // Nothing to say when it ends.
  if (!error) reapWhenEnded(pid);
  run.stopReading();
}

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
  // What it wrote before it ended is in the pipe already; what comes now is
  // from what it left running.
  handOver(run);
  LogFields fields{{"PROGRAM", run.program}, {"ARGUMENTS", run.args}};
  if (exited) {
    fields.push_back({"EXIT_STATUS", std::to_string(WEXITSTATUS(status))});
  } else if (WIFSIGNALED(status)) {
    fields.push_back({"SIGNAL", std::to_string(WTERMSIG(status))});
  }
  if (run.bytes) {
    fields.push_back({"OUTPUT_BYTES", std::to_string(run.bytes)});
    fields.push_back({"OUTPUT", run.lastOutput()});
  }
  if (ok) {
    logDebug(run.program + " ended", fields);
  } else {
    logError(run.program + " failed", fields);
  }
  wait.done(ok);
}

void drop_wait_cb(gpointer data) { delete static_cast<Wait*>(data); }

}  // namespace

SubprocessRunner::~SubprocessRunner() {
  // The programs still running (a launch script that hangs) and what they
  // started keep a reader after the program has gone.
  for (auto& weak : runs_) {
    if (auto run = weak.lock()) handOver(*run);
  }
}

namespace {

// The run's names for the log: "/bin/sh script" is named by the script.
std::shared_ptr<Run> namedRun(const std::vector<std::string>& argv) {
  auto run = std::make_shared<Run>();
  std::size_t named = argv.size() > 1 && argv[0] == "/bin/sh" ? 1 : 0;
  if (!argv.empty()) {
    gchar* base = g_path_get_basename(argv[named].c_str());
    run->program = base;
    g_free(base);
  }
  for (std::size_t i = named + 1; i < argv.size(); ++i) run->args += (i > named + 1 ? " " : "") + argv[i];
  return run;
}

}  // namespace

void SubprocessRunner::run(const std::vector<std::string>& argv, std::function<void(bool)> done) {
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  int fds[2];
  pid_t pid = 0;
  int error = argv.empty() ? EINVAL : pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
  if (!error) {
    error = spawnProgram(args, {{fds[1], STDOUT_FILENO}, {fds[1], STDERR_FILENO}}, &pid);
    close(fds[1]);
    if (error) close(fds[0]);
  }
  if (error) {
    auto run = namedRun(argv);
    logError(
        "Cannot start " + run->program,
        {{"PROGRAM", run->program}, {"ARGUMENTS", run->args}, {"ERROR", std::strerror(error)}});
    done(false);
    return;
  }
  adopt({.pid = pid, .output = fds[0]}, argv, std::move(done));
}

void SubprocessRunner::adopt(const Started& started, const std::vector<std::string>& argv,
                             std::function<void(bool)> done) {
  auto run = namedRun(argv);
  g_unix_set_fd_nonblocking(started.output, TRUE, nullptr);
  run->out = started.output;
  run->source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, started.output,
                                   static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   readable_cb, new std::shared_ptr<Run>(run), drop_run_cb);
  std::erase_if(runs_, [](const std::weak_ptr<Run>& weak) { return weak.expired(); });
  runs_.push_back(run);
  // Also for a program that has ended already: its exit waits, unreaped.
  g_child_watch_add_full(G_PRIORITY_DEFAULT, started.pid, exited_cb, new Wait{run, std::move(done), alive_},
                         drop_wait_cb);
}

void dropOutput(int output) {
  Run run;
  run.program = "a program started ahead";
  run.out = output;
  handOver(run);
}

void reapWhenEnded(GPid pid) {
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

}  // namespace qv::glib
