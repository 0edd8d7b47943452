#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/portal/portal_channel.h"
#include "platform/linux/capture/gst_capture.h"
#include "recording/recorder.h"
#include "util/defaults.h"
#include "util/lifetime.h"

namespace qv::glib {

// Whether the screen is captured through the desktop's screen-cast portal:
// in a session that is not X11 (Wayland), inside a sandbox, or where
// QUORVEL_SCREEN_CAPTURE is "portal" (which only picks this path).
bool portalCaptureWanted();

// A recording's capture through org.freedesktop.portal.ScreenCast: the
// conversation runs in the bundle's portal helper (Contents/libexec/
// quorvel-portal), a process of its own, since the portal refuses this
// program, which is not dumpable. prepare() starts the helper, which asks
// the portal for one monitor (the user chooses in the desktop's dialog, or
// a restore token of the last recording chooses without asking) and hands
// over the PipeWire remote and node; the GStreamer capture then records that
// stream. The helper lives as long as the cast. The desktop ending the
// session (its Closed signal), the helper's end and a socket that fails are
// all one event: before the start, the start fails; after it, the
// recording ends as a stop does. Nothing here waits: the socket is watched
// on the main loop. Main loop only.
class PortalCapture : public Capture {
 public:
  explicit PortalCapture(Defaults& defaults);
  ~PortalCapture() override;
  PortalCapture(const PortalCapture&) = delete;
  PortalCapture& operator=(const PortalCapture&) = delete;

  void prepare(std::function<void(Status)> done) override;
  void cancelPrepare() override;
  std::optional<std::string> findMicrophone() override { return capture_.findMicrophone(); }
  // The monitor the user chose; none before prepare() succeeded.
  std::optional<ScreenArea> screenUnderPointer() override { return area_; }
  void start(UniqueFd file, const ScreenArea& area, const std::optional<std::string>& microphone,
             PcmMixer& mixer, Events events, std::function<void(Status)> done) override;
  void stop() override { capture_.stop(); }

 private:
  // Contents/libexec/quorvel-portal of the bundle this program runs from.
  static std::string helperPath();
  static gboolean readable_cb(int fd, GIOCondition condition, gpointer self);
  void received(ChannelMessage message);
  // Takes the shared monitor and its PipeWire connection from the helper's
  // "ready", or fails with what is wrong with it, for the log.
  Status takeShared(ChannelMessage& message);
  // The helper is gone or said the cast ended: `why` for the log.
  void ended(const std::string& why);
  void hangUp();
  void finishPrepare(Status outcome);

  Defaults& defaults_;
  // Closed last: the helper's end closes the cast, after the capture's end.
  UniqueFd channel_;
  UniqueFd remote_;  // outlives the capture that reads from it
  gst::GstCapture capture_;
  guint channelWatch_ = 0;
  bool ended_ = false;
  bool capturing_ = false;
  std::uint32_t node_ = 0;
  std::optional<ScreenArea> area_;
  std::function<void()> onStopped_;
  std::function<void(Status)> prepareDone_;
  Lifetime lifetime_;
};

}  // namespace qv::glib
