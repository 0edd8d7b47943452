#include "platform/linux/glib/subprocess_runner.h"

#include <memory>
#include <string>

#include "platform/linux/glib/glib_callback.h"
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
  GSubprocess* process = nullptr;
  GPollableInputStream* out = nullptr;  // owned by the process
  std::string partial;
  std::string tail;

  ~Run() {
    if (process) g_object_unref(process);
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
      GError* error = nullptr;
      gssize n =
          g_pollable_input_stream_read_nonblocking(out, buffer, sizeof buffer, nullptr, &error);
      bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_clear_error(&error);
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

gboolean readable_cb(GObject*, gpointer data) {
  return (*static_cast<std::shared_ptr<Run>*>(data))->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void drop_run_cb(gpointer data) { delete static_cast<std::shared_ptr<Run>*>(data); }

struct Wait {
  std::shared_ptr<Run> run;
  std::function<void(bool)> done;
};

void wait_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto wait = fromUserData<Wait>(data);
  GError* error = nullptr;
  bool waited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
  bool cancelled = !waited && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  bool exited = waited && g_subprocess_get_if_exited(G_SUBPROCESS(source));
  int status = exited ? g_subprocess_get_exit_status(G_SUBPROCESS(source)) : -1;
  bool ok = exited && status == 0;
  if (!cancelled) {
    Run& run = *wait->run;
    // What it wrote before it ended is in the pipe already.
    if (run.out) run.drain();
    LogFields fields{{"PROGRAM", run.program}, {"ARGUMENTS", run.args}};
    if (exited) {
      fields.push_back({"EXIT_STATUS", std::to_string(status)});
    } else if (waited && g_subprocess_get_if_signaled(G_SUBPROCESS(source))) {
      fields.push_back({"SIGNAL", std::to_string(g_subprocess_get_term_sig(G_SUBPROCESS(source)))});
    }
    if (ok) {
      logDebug(run.program + " ended", fields);
    } else {
      fields.push_back({"OUTPUT", run.tail});
      logError(run.program + " failed", fields);
    }
  }
  wait->done(ok);
}

}  // namespace

SubprocessRunner::~SubprocessRunner() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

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

  GError* error = nullptr;
  GSubprocess* process =
      g_subprocess_newv(args.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_MERGE),
                        &error);
  if (!process) {
    logError("Cannot start " + run->program, {{"PROGRAM", run->program},
                                              {"ARGUMENTS", run->args},
                                              {"ERROR", error ? error->message : ""}});
    g_clear_error(&error);
    done(false);
    return;
  }
  run->process = process;
  GInputStream* out = g_subprocess_get_stdout_pipe(process);
  if (out && G_IS_POLLABLE_INPUT_STREAM(out) &&
      g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(out))) {
    run->out = G_POLLABLE_INPUT_STREAM(out);
    GSource* source = g_pollable_input_stream_create_source(run->out, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(readable_cb), new std::shared_ptr<Run>(run),
                          drop_run_cb);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  g_subprocess_wait_async(process, cancellable_, wait_cb, toUserData(Wait{run, std::move(done)}));
}

}  // namespace qv::glib
