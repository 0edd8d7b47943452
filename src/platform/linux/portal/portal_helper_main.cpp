// quorvel-portal: the program's conversation with the desktop's screen-cast
// portal, in a process of its own, started by the program for each cast with
// its end of a socket pair as descriptor 3 (portal_channel.h).
//
// The program is not dumpable: it holds master passwords. The portal
// identifies its caller by opening /proc/PID/root, which the kernel closes
// to the user for a process that is not dumpable, so the portal refuses
// every call of the program itself. This process holds no secret and is
// dumpable again (the kernel resets the flag when a program its user may
// read is executed; it sets it itself where its file is not readable); it
// has its own connection to the session bus, so that
// the portal sees its pid as the caller. It lives as long as the cast, as
// the portal ends a session whose caller leaves the bus, and ends with its
// socket, with SIGTERM, or once the desktop ended the cast.
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/linux/glib/glib_log.h"
#include "platform/linux/portal/portal_channel.h"
#include "platform/linux/portal/screen_cast_session.h"
#include "recording/screen_cast.h"
#include "util/log.h"

namespace {

using qv::glib::ChannelMessage;
using qv::glib::kChannelFd;
using qv::glib::Received;
using qv::glib::ScreenCastSession;

// How long the ending waits for the portal to answer the Close calls.
constexpr guint kCloseWaitMs = 3000;

class Helper {
 public:
  Helper(GMainLoop* loop, GDBusConnection* bus) : loop_(loop), session_(bus) {
    watch_ = g_unix_fd_add(kChannelFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           readable_cb, this);
  }

  // Withdraws what is pending, closes the session and quits: at once when
  // the portal answers, within kCloseWaitMs when it does not.
  void end() {
    if (ending_) return;
    ending_ = true;
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    session_.close([this] { g_main_loop_quit(loop_); });
    g_timeout_add(kCloseWaitMs, quit_cb, loop_);
  }

 private:
  static gboolean quit_cb(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  static gboolean readable_cb(int fd, GIOCondition, gpointer data) {
    auto* self = static_cast<Helper*>(data);
    for (;;) {
      ChannelMessage message;
      switch (qv::glib::receiveChannelMessage(fd, message)) {
        case Received::again:
          return G_SOURCE_CONTINUE;
        case Received::message:
          self->received(std::move(message));
          if (self->ending_) return G_SOURCE_REMOVE;
          continue;
        case Received::malformed:
          qv::logError("The program sent the portal helper a message it cannot read");
          [[fallthrough]];
        case Received::hungUp:
          self->watch_ = 0;
          self->end();
          return G_SOURCE_REMOVE;
      }
    }
  }

  void received(ChannelMessage message) {
    if (message.kind != "begin" || begun_) {
      qv::logError("The program sent the portal helper an unexpected message",
                   {{"KIND", message.kind}});
      return end();
    }
    begun_ = true;
    const char* token = nullptr;
    std::optional<std::string> restoreToken;
    if (g_variant_lookup(message.fields.get(), "restore_token", "&s", &token)) restoreToken = token;
    session_.open(
        restoreToken, [this](ScreenCastSession::Outcome outcome) { answer(std::move(outcome)); },
        [this] {
          send("closed", g_variant_builder_end(builder()));
          end();
        });
  }

  void answer(ScreenCastSession::Outcome outcome) {
    if (!outcome.shared) {
      const auto& failure = outcome.failure;
      GVariantBuilder* fields = builder();
      g_variant_builder_add(fields, "{sv}", "call", g_variant_new_string(failure.call.c_str()));
      g_variant_builder_add(fields, "{sv}", "message",
                            g_variant_new_string(failure.message.c_str()));
      g_variant_builder_add(fields, "{sv}", "response", g_variant_new_uint32(failure.response));
      g_variant_builder_add(fields, "{sv}", "cancelled", g_variant_new_boolean(failure.cancelled));
      send("failed", g_variant_builder_end(fields));
      return end();
    }
    const auto& shared = *outcome.shared;
    GVariantBuilder* fields = builder();
    g_variant_builder_add(fields, "{sv}", "node", g_variant_new_uint32(shared.node));
    g_variant_builder_add(fields, "{sv}", "x", g_variant_new_int32(shared.area.x));
    g_variant_builder_add(fields, "{sv}", "y", g_variant_new_int32(shared.area.y));
    g_variant_builder_add(fields, "{sv}", "width", g_variant_new_int32(shared.area.width));
    g_variant_builder_add(fields, "{sv}", "height", g_variant_new_int32(shared.area.height));
    g_variant_builder_add(fields, "{sv}", "version", g_variant_new_uint32(shared.version));
    if (shared.restoreToken) {
      if (qv::screencast::restoreTokenFits(*shared.restoreToken)) {
        g_variant_builder_add(fields, "{sv}", "restore_token",
                              g_variant_new_string(shared.restoreToken->c_str()));
      } else {
        qv::logWarning("The screen-cast portal's restore token is too large to keep",
                       {{"BYTES", std::to_string(shared.restoreToken->size())}});
      }
    }
    send("ready", g_variant_builder_end(fields), shared.remote);
    close(shared.remote);  // the program has its own copy now
  }

  void send(const char* kind, GVariant* fields, int fd = -1) {
    if (!qv::glib::sendChannelMessage(kChannelFd, kind, fields, fd)) {
      // The program is gone or stopped listening: nothing to share with.
      qv::logDebug("The portal helper could not answer the program", {{"KIND", kind}});
      end();
    }
  }

  GVariantBuilder* builder() {
    g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT);
    return &builder_;
  }

  GMainLoop* loop_;
  ScreenCastSession session_;
  GVariantBuilder builder_;
  guint watch_ = 0;
  bool begun_ = false;
  bool ending_ = false;
};

gboolean end_cb(gpointer helper) {
  static_cast<Helper*>(helper)->end();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  struct stat channel {};
  if (fstat(kChannelFd, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
    std::fprintf(stderr, "quorvel-portal is started by Quorvel, with its socket as descriptor %d\n",
                 kChannelFd);
    return 2;
  }
  g_set_prgname("quorvel-portal");
  // Static, and never unset: GDBus's worker thread may log while the process ends.
  static qv::glib::GlibLog log(false);
  qv::setLogSink(&log);
  std::signal(SIGPIPE, SIG_IGN);
  // The portal reads this process's /proc entries: a program file its user
  // cannot read would have left it closed like the program.
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1 && prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
    qv::logWarning("The portal helper cannot open itself to the desktop portal",
                   {{"ERROR", std::strerror(errno)}});
  }

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    qv::logError("The portal helper has no session bus", {{"ERROR", why}});
    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&fields, "{sv}", "call", g_variant_new_string("session bus"));
    g_variant_builder_add(
        &fields, "{sv}", "message",
        g_variant_new_string("There is no session bus to reach the desktop's screen-cast portal"));
    qv::glib::sendChannelMessage(kChannelFd, "failed", g_variant_builder_end(&fields));
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    Helper helper(loop, bus);
    g_unix_signal_add(SIGTERM, end_cb, &helper);
    g_unix_signal_add(SIGINT, end_cb, &helper);
    g_main_loop_run(loop);
  }
  // What the Close calls still had to send goes out before the process ends.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_main_loop_unref(loop);
  return 0;
}
