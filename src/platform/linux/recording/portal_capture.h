#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/recording/gst_capture.h"
#include "recording/recorder.h"
#include "util/defaults.h"
#include "util/lifetime.h"
#include "util/task.h"

namespace qv::glib {

// Whether the screen is captured through the desktop's screen-cast portal:
// in a session that is not X11 (Wayland), inside a sandbox, or where
// QUORVEL_SCREEN_CAPTURE is "portal" (which only picks this path).
bool portalCaptureWanted();

// A recording's capture through org.freedesktop.portal.ScreenCast over the
// session bus: prepare() asks the portal for one monitor (the user chooses
// in the desktop's dialog, or a restore token of the last recording chooses
// without asking), then the GStreamer capture records the PipeWire stream
// the portal hands over. The session's Closed signal (the desktop stopped
// sharing) ends the recording as a stop does. Main loop only.
class PortalCapture : public Capture {
 public:
  explicit PortalCapture(Defaults& defaults);
  ~PortalCapture() override;
  PortalCapture(const PortalCapture&) = delete;
  PortalCapture& operator=(const PortalCapture&) = delete;

  void prepare(std::function<void(std::optional<ApiError>)> done) override;
  void cancelPrepare() override;
  std::optional<std::string> findMicrophone() override { return capture_.findMicrophone(); }
  // The monitor the user chose; none before prepare() succeeded.
  std::optional<ScreenArea> screenUnderPointer() override { return area_; }
  void start(UniqueFd file, const ScreenArea& area, const std::optional<std::string>& microphone,
             PcmMixer& mixer, Events events,
             std::function<void(std::optional<ApiError>)> done) override;
  void stop() override { capture_.stop(); }

 private:
  // A method's reply (a tuple), or the call's error.
  struct Reply {
    std::shared_ptr<GVariant> value;
    std::optional<std::string> error;
  };
  // A request's answer: the Response's code and results (a{sv}), or the
  // call's error.
  struct Answer {
    std::optional<std::string> error;
    std::uint32_t response = 2;
    std::shared_ptr<GVariant> results;
  };
  struct Pending;

  Task runPrepare();
  // Calls a portal method that answers through a Request: `leading` are the
  // arguments before the options, to which the handle token is added.
  void request(const char* method, GVariant* leading, GVariantBuilder* options,
               std::function<void(Answer)> done);
  void call(const char* interface, const char* method, GVariant* args, const char* replyType,
            std::function<void(Reply)> done);
  void openRemote(std::function<void(Reply)> done);
  void finishPrepare(std::optional<ApiError> error);
  std::optional<ApiError> refused(const Answer& answer, const char* step);
  void closed();
  static void closed_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant*, gpointer self);
  static void response_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer pending);

  Defaults& defaults_;
  UniqueFd remote_;  // outlives the capture that reads from it
  gst::GstCapture capture_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::list<std::unique_ptr<Pending>> pending_;
  std::string session_;
  guint closedWatch_ = 0;
  bool sessionOpen_ = false;
  bool capturing_ = false;
  std::uint32_t node_ = 0;
  std::optional<ScreenArea> area_;
  std::function<void()> onStopped_;
  std::function<void(std::optional<ApiError>)> prepareDone_;
  Lifetime lifetime_;
  TaskGroup tasks_;  // last: suspended flows go first
};

}  // namespace qv::glib
