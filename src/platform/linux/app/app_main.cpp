#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/app/app_entry.h"
#include "platform/linux/app/application.h"
#include "platform/linux/glib/glib_log.h"

// The program, once the executable has made the process private and
// started the launch script where it could.
extern "C" __attribute__((visibility("default"))) int qv_app_main(int argc, char** argv,
                                                                  const QvLaunchedAhead* ahead) {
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
