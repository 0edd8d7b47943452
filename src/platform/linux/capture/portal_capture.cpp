#include "platform/linux/capture/portal_capture.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib names its return type Status as a macro; this file means qv::Status.
#undef Status
#include <glib-unix.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/glib/subprocess_runner.h"
#include "recording/screen_cast.h"
#include "util/log.h"
#include "util/spawn.h"

namespace qv::glib {

namespace {

constexpr const char* kEndedText = "The desktop ended the screen cast";

}  // namespace

bool portalCaptureWanted() {
  if (const char* path = std::getenv("QUORVEL_SCREEN_CAPTURE");
      path && !std::strcmp(path, "portal")) {
    return true;
  }
  // A sandbox lets the program see no display server's screen directly.
  if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) return true;
  GdkDisplay* display = gdk_display_get_default();
  return display && !GDK_IS_X11_DISPLAY(display);
}

std::string PortalCapture::helperPath() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return {};
  gchar* bin = g_path_get_dirname(exe);
  gchar* contents = g_path_get_dirname(bin);
  std::string path = std::string(contents) + "/libexec/quorvel-portal";
  g_free(contents);
  g_free(bin);
  g_free(exe);
  return path;
}

PortalCapture::PortalCapture(Defaults& defaults) : defaults_(defaults) {}

PortalCapture::~PortalCapture() {
  if (channelWatch_) g_source_remove(channelWatch_);
  // The helper sees its socket close, closes the session and ends.
}

void PortalCapture::prepare(std::function<void(Status)> done) {
  prepareDone_ = std::move(done);
  std::string helper = helperPath();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::string why = std::strerror(errno);
    logError("Cannot make the portal helper's socket", {{"ERROR", why}});
    return finishPrepare(
        Error{domain::kScreenCast, 1, "The screen-cast portal cannot be reached: " + why});
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  pid_t pid = 0;
  // The program's standard output and error (the log) are the helper's too.
  if (int error = helper.empty() ? ENOENT
                                 : spawnProgram({helper.c_str(), nullptr},
                                                {{theirs.get(), kChannelFd}}, &pid)) {
    logError("Cannot start the portal helper",
             {{"PROGRAM", helper}, {"ERROR", std::strerror(error)}});
    return finishPrepare(
        Error{domain::kScreenCast, 1,
              "The screen-cast portal cannot be reached: " + helper + ": " + std::strerror(error)});
  }
  reapWhenEnded(pid);
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
  if (auto token = screencast::restoreToken(defaults_)) {
    g_variant_builder_add(&fields, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
  }
  if (!sendChannelMessage(ours.get(), "begin", g_variant_builder_end(&fields))) {
    // The helper ended at once; its own log says why.
    logError("The portal helper ended at its start", {{"ERROR", std::strerror(errno)}});
    return finishPrepare(Error{domain::kScreenCast, 1, "The screen-cast portal cannot be reached"});
  }
  channel_ = std::move(ours);
  channelWatch_ = g_unix_fd_add(
      channel_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable_cb, this);
}

void PortalCapture::cancelPrepare() {
  if (!prepareDone_) return capture_.cancelPrepare();
  // The helper sees its socket close, withdraws the chooser and the session,
  // and ends.
  ended_ = true;
  hangUp();
  finishPrepare(Recorder::cancelled());
}

void PortalCapture::finishPrepare(Status outcome) {
  auto done = std::move(prepareDone_);
  prepareDone_ = nullptr;
  if (!done) return;
  // With the user's consent, the capture learns the microphone.
  if (!outcome.ok()) return done(std::move(outcome));
  capture_.prepare(std::move(done));
}

gboolean PortalCapture::readable_cb(int fd, GIOCondition, gpointer data) {
  auto* self = static_cast<PortalCapture*>(data);
  auto alive = self->lifetime_.token();
  for (;;) {
    ChannelMessage message;
    switch (receiveChannelMessage(fd, message)) {
      case Received::again:
        return G_SOURCE_CONTINUE;
      case Received::message:
        // What it calls may end the recording and this capture with it.
        self->received(std::move(message));
        if (alive.expired() || !self->channelWatch_) return G_SOURCE_REMOVE;
        continue;
      case Received::malformed:
        self->channelWatch_ = 0;
        self->ended("the portal helper sent a message that is not one of its channel");
        return G_SOURCE_REMOVE;
      case Received::hungUp:
        self->channelWatch_ = 0;
        self->ended("the portal helper ended");
        return G_SOURCE_REMOVE;
    }
  }
}

void PortalCapture::received(ChannelMessage message) {
  if (message.kind == "ready" && prepareDone_) {
    if (auto taken = takeShared(message); !taken.ok()) {
      logError("The portal helper's answer is not one to use", {{"ERROR", taken.error().message}});
      ended_ = true;
      hangUp();
      return finishPrepare(
          Error{domain::kScreenCast, 1, "The screen-cast portal's answer is not usable"});
    }
    return finishPrepare({});
  }
  if (message.kind == "failed" && prepareDone_) {
    // The helper logged the call and its error.
    const char* text = nullptr;
    gboolean cancelled = FALSE;
    guint32 response = 2;
    g_variant_lookup(message.fields.get(), "cancelled", "b", &cancelled);
    g_variant_lookup(message.fields.get(), "response", "u", &response);
    std::string why = g_variant_lookup(message.fields.get(), "message", "&s", &text)
                          ? text
                          : "The desktop's screen-cast portal refused to share the screen";
    ended_ = true;
    hangUp();
    if (cancelled) {
      return finishPrepare(Recorder::cancelled());
    }
    return finishPrepare(Error{domain::kScreenCast, static_cast<long>(response), why});
  }
  if (message.kind == "closed") return ended("the desktop ended the screen cast");
  logError("The portal helper sent an unexpected message", {{"KIND", message.kind}});
  ended("the portal helper said what it should not");
}

Status PortalCapture::takeShared(ChannelMessage& message) {
  auto wrong = [](const char* why) { return Error{domain::kScreenCast, 1, why}; };
  GVariant* fields = message.fields.get();
  guint32 node = 0;
  guint32 version = 0;
  ScreenArea area;
  if (!g_variant_lookup(fields, "node", "u", &node) ||
      !g_variant_lookup(fields, "version", "u", &version) ||
      !g_variant_lookup(fields, "x", "i", &area.x) ||
      !g_variant_lookup(fields, "y", "i", &area.y) ||
      !g_variant_lookup(fields, "width", "i", &area.width) ||
      !g_variant_lookup(fields, "height", "i", &area.height)) {
    return wrong("a field is missing or of another type");
  }
  if (area.width <= 0 || area.height <= 0) return wrong("the monitor has no size");
  if (message.fd < 0) return wrong("no PipeWire connection came with it");
  const char* token = nullptr;
  std::optional<std::string> restoreToken;
  if (g_variant_lookup(fields, "restore_token", "&s", &token)) restoreToken = token;
  remote_ = UniqueFd(message.takeFd());
  node_ = node;
  area_ = area;
  // Only a Start that shared a screen gets here: one that shared nothing
  // leaves the token that was sent in its place.
  screencast::keepRestoreToken(defaults_, version, restoreToken);
  return {};
}

void PortalCapture::hangUp() {
  if (channelWatch_) g_source_remove(channelWatch_);
  channelWatch_ = 0;
  channel_.reset();
}

void PortalCapture::ended(const std::string& why) {
  hangUp();
  if (ended_) return;
  ended_ = true;
  logInfo("The screen cast ended", {{"REASON", why}});
  if (prepareDone_) return finishPrepare(Error{domain::kScreenCast, 1, kEndedText});
  if (!capturing_) return;  // start() says so
  // Ended by the desktop, not by a fault: the recording is kept as after a
  // stop. A copy: the recorder may drop this capture from inside.
  capture_.sourceGone();
  if (auto stopped = onStopped_) stopped();
}

void PortalCapture::start(UniqueFd file, const ScreenArea& area,
                          const std::optional<std::string>& microphone, PcmMixer& mixer,
                          Events events, std::function<void(Status)> done) {
  if (ended_ || !remote_) {
    return done(
        Error{domain::kScreenCast, 1, std::string(kEndedText) + " before the recording started"});
  }
  capture_.usePipeWire(remote_.get(), node_);
  onStopped_ = events.stopped;
  capturing_ = true;
  // A cast that ends while the pipeline starts reaches the recorder through
  // `stopped` at once (ended()), which fails the start it is in.
  capture_.start(std::move(file), area, microphone, mixer, std::move(events), std::move(done));
}

}  // namespace qv::glib
