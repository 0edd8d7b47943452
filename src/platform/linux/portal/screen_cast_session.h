#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "recording/recorder.h"
#include "util/lifetime.h"
#include "util/task.h"

namespace qv::glib {

// One conversation with the desktop's screen-cast portal
// (org.freedesktop.portal.ScreenCast) on a session bus connection of this
// process: what the portal helper runs. open() asks for one monitor (the
// user chooses in the desktop's dialog, or the restore token of the last
// cast chooses without asking) and the PipeWire remote to read it from.
// Every call is asynchronous, and every failure is logged with its call and
// error. Main loop only.
class ScreenCastSession {
 public:
  // A granted cast: the stream, where it sits, and what to keep for the next.
  struct Shared {
    std::uint32_t node = 0;
    ScreenArea area;
    std::uint32_t version = 0;
    std::optional<std::string> restoreToken;
    int remote = -1;  // owned by the receiver
  };
  struct Failure {
    std::string call;     // "ScreenCast.Start", or the step that found nothing
    std::string message;  // in words for the user
    std::uint32_t response = 2;
    bool cancelled = false;  // the user said no
  };
  struct Outcome {
    std::optional<Shared> shared;
    Failure failure;  // when nothing was shared
  };

  explicit ScreenCastSession(GDBusConnection* bus);
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  // Runs the conversation; `done` runs once. `closed` runs when the desktop
  // ends the session after that (never after close()).
  void open(std::optional<std::string> restoreToken, std::function<void(Outcome)> done,
            std::function<void()> closed);
  // Withdraws what is pending (the chooser closes) and closes the session;
  // `done` runs once the portal answered each Close or failed to.
  void close(std::function<void()> done);

 private:
  struct Reply {
    std::shared_ptr<GVariant> value;
    std::optional<std::string> error;
    int fd = -1;
  };
  struct Answer {
    std::optional<std::string> error;
    std::uint32_t response = 2;
    std::shared_ptr<GVariant> results;
  };
  struct Pending;

  Task<> run(std::optional<std::string> restoreToken);
  void request(const char* method, GVariant* leading, GVariantBuilder* options,
               std::function<void(Answer)> done);
  void call(const char* path, const char* interface, const char* method, GVariant* args,
            const char* replyType, std::function<void(Reply)> done);
  void finish(Outcome outcome);
  void fail(std::string call, std::string message);
  bool refused(const Answer& answer, const char* method);
  static void closed_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant*, gpointer self);
  static void response_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer pending);

  GDBusConnection* bus_;
  GCancellable* cancellable_;
  std::list<std::unique_ptr<Pending>> pending_;
  std::string session_;
  guint closedWatch_ = 0;
  std::function<void(Outcome)> done_;
  std::function<void()> closed_;
  Lifetime lifetime_;
  TaskGroup tasks_;  // last: suspended flows go first
};

}  // namespace qv::glib
