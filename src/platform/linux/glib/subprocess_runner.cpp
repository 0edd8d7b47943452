#include "platform/linux/glib/subprocess_runner.h"

#include <gio/gio.h>

#include "platform/linux/glib/glib_callback.h"

namespace qv::glib {
namespace {

void wait_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto done = fromUserData<std::function<void(bool)>>(data);
  bool ok = g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr) &&
            g_subprocess_get_if_exited(G_SUBPROCESS(source)) &&
            g_subprocess_get_exit_status(G_SUBPROCESS(source)) == 0;
  (*done)(ok);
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
  GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, nullptr);
  if (!process) {
    done(false);
    return;
  }
  g_subprocess_wait_async(process, cancellable_, wait_cb, toUserData(std::move(done)));
  g_object_unref(process);  // the pending wait keeps it alive until the exit
}

}  // namespace qv::glib
