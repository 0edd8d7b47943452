/*
 * Records one monitor and up to two audio sources through a single GStreamer pipeline. start()
 * builds the pipeline and returns before it runs; bus_cb, on the main loop, then reports the
 * outcome through finishStart. Video goes from element to element into the file, while audio
 * leaves the pipeline in new_sample_cb and goes to the caller's mixer, which must therefore
 * outlive the running pipeline. stop() only asks for the end of the stream: the file is finished
 * when fileClosed is called. teardown() returns the object to its empty state and is shared by the
 * destructor, a new start and a failed one.
 */
#include "platform/linux/gst_capture.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

#include <mutex>

namespace qv::gtk {

namespace {

// start() also uses capsfilter, which is one of GStreamer's core elements and is not checked here.
constexpr const char* kElements[] = {"ximagesrc", "videoconvert", "x264enc", "mp4mux",
                                     "filesink",  "pulsesrc",     "appsink"};
constexpr const char* kDomain = "GStreamer";
// Pulse's name for the monitor of whatever the default sink is.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

// The static queries can run before any GstCapture exists, so they cannot rely on the constructor
// for this; call_once makes repeated calls harmless.
void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Covers the same four little-endian formats that start() allows in the appsink caps. A format
// added there needs a case here, or new_sample_cb drops its buffers silently.
std::optional<SampleFormat> sampleFormat(GstAudioFormat format) {
  switch (format) {
    case GST_AUDIO_FORMAT_S16LE:
      return SampleFormat::S16;
    case GST_AUDIO_FORMAT_S32LE:
      return SampleFormat::S32;
    case GST_AUDIO_FORMAT_F32LE:
      return SampleFormat::F32;
    case GST_AUDIO_FORMAT_F64LE:
      return SampleFormat::F64;
    default:
      return std::nullopt;
  }
}

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

}  // namespace

// One audio branch: where its buffers go. Read on a streaming thread; the
// pipeline is stopped before a tap is freed.
struct GstCapture::AudioTap {
  PcmMixer* mixer;
  // 1 for system audio, 0 for the microphone, as set by the branches in start().
  int side;
};

GstCapture::GstCapture() { ensureGst(); }

GstCapture::~GstCapture() { teardown(); }

// The order matters: the bus watch goes first so that no message reaches this object during the
// shutdown, and the taps go last because streaming threads use them until the pipeline has
// stopped. Each field is reset, so calling it again, or with nothing started, does nothing.
void GstCapture::teardown() {
  if (busWatch_) g_source_remove(busWatch_);
  busWatch_ = 0;
  if (pipeline_) {
    // Joins the streaming threads: no tap is used after this.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  for (auto* tap : taps_) delete tap;
  taps_.clear();
}

std::vector<std::string> GstCapture::missingElements() {
  ensureGst();
  std::vector<std::string> missing;
  for (const char* name : kElements) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) {
      missing.emplace_back(name);
    } else {
      gst_object_unref(factory);
    }
  }
  return missing;
}

bool GstCapture::screenCaptureAvailable() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

bool GstCapture::microphoneAvailable() {
  // Outside a sandbox there is no per-application permission: the microphone
  // is there when the sound server has a source that is not a monitor.
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  bool found = false;
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* item = devices; item; item = item->next) {
      GstStructure* props = gst_device_get_properties(GST_DEVICE(item->data));
      const char* kind = props ? gst_structure_get_string(props, "device.class") : nullptr;
      // A source that states no device class counts as a microphone; only one that calls itself a
      // monitor is left out.
      if (!kind || g_strcmp0(kind, "monitor") != 0) found = true;
      if (props) gst_structure_free(props);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return found;
}

std::optional<ScreenArea> GstCapture::screenUnderPointer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) == 0) return std::nullopt;
  // Falls back from the monitor under the pointer to the primary one, then to the first. The count
  // checked above guarantees that index 0 exists.
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // The X server counts device pixels; GDK counts application pixels.
  return ScreenArea{geometry.x * scale, geometry.y * scale, geometry.width * scale,
                    geometry.height * scale};
}

void GstCapture::start(const std::string& file, const ScreenArea& area, bool microphone,
                       PcmMixer& mixer, Events events,
                       std::function<void(std::optional<ApiError>)> done) {
  teardown();
  events_ = std::move(events);
  startDone_ = std::move(done);
  playing_ = false;
  closed_ = false;

  pipeline_ = gst_pipeline_new("quorvel-recording");
  GstElement* screen = make("ximagesrc");
  GstElement* rateFilter = make("capsfilter");
  GstElement* convert = make("videoconvert");
  GstElement* formatFilter = make("capsfilter");
  GstElement* encoder = make("x264enc");
  GstElement* mux = make("mp4mux");
  GstElement* sink = make("filesink");
  // These elements are not in the pipeline yet, so teardown() would not free them; the ones that
  // were created are released by hand.
  if (!screen || !rateFilter || !convert || !formatFilter || !encoder || !mux || !sink) {
    for (GstElement* e : {screen, rateFilter, convert, formatFilter, encoder, mux, sink}) {
      if (e) gst_object_unref(e);
    }
    return finishStart(ApiError{kDomain, 1, "The video elements could not be created"});
  }
  // 4:2:0 video needs even sizes.
  int width = area.width & ~1, height = area.height & ~1;
  g_object_set(screen, "use-damage", FALSE, "show-pointer", TRUE, "startx",
               static_cast<guint>(area.x), "starty", static_cast<guint>(area.y), "endx",
               static_cast<guint>(area.x + width - 1), "endy",
               static_cast<guint>(area.y + height - 1), nullptr);
  GstCaps* rate =
      gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  g_object_set(rateFilter, "caps", rate, nullptr);
  gst_caps_unref(rate);
  // Pins the encoder's input to 4:2:0; left open, negotiation could settle on another layout that
  // x264enc accepts, such as 4:4:4, which fewer players decode.
  GstCaps* format = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
  g_object_set(formatFilter, "caps", format, nullptr);
  gst_caps_unref(format);
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "veryfast");
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  // Constant quality rather than the element's default fixed bit rate,
  // which starves a full-screen picture and spends time on rate control.
  gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
  // At 30 frames a second, a key frame comes at least every 60 frames, or 2 seconds, which bounds
  // how far a player has to decode when seeking.
  g_object_set(encoder, "quantizer", 23u, "key-int-max", 60u, nullptr);
  // The path comes from the server's reply and is set as a property, never
  // parsed as part of a pipeline description.
  g_object_set(sink, "location", file.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), screen, rateFilter, convert, formatFilter, encoder, mux,
                   sink, nullptr);
  if (!gst_element_link_many(screen, rateFilter, convert, formatFilter, encoder, mux, sink,
                             nullptr)) {
    return finishStart(ApiError{kDomain, 1, "The video elements could not be linked"});
  }

  struct Branch {
    const char* device;
    int side;
  };
  // System audio is always recorded. The microphone branch has a null device, which leaves
  // pulsesrc on the default source.
  std::vector<Branch> branches{{kDefaultMonitor, 1}};
  if (microphone) branches.push_back({nullptr, 0});
  GstCaps* audio = gst_caps_from_string(
      "audio/x-raw, format=(string){ S16LE, S32LE, F32LE, F64LE }, layout=(string)interleaved");
  for (const auto& branch : branches) {
    GstElement* source = make("pulsesrc");
    GstElement* appsink = make("appsink");
    if (!source || !appsink) {
      if (source) gst_object_unref(source);
      if (appsink) gst_object_unref(appsink);
      gst_caps_unref(audio);
      return finishStart(ApiError{kDomain, 1, "The audio elements could not be created"});
    }
    if (branch.device) g_object_set(source, "device", branch.device, nullptr);
    auto* tap = new AudioTap{&mixer, branch.side};
    // Stored before anything else can fail, so that teardown() frees the tap on each later error
    // path.
    taps_.push_back(tap);
    // The new-sample signal is off by default. Without sync, buffers are handed over as they
    // arrive instead of waiting for the clock; when 200 are queued, the oldest is dropped rather
    // than blocking the source.
    g_object_set(appsink, "caps", audio, "sync", FALSE, "emit-signals", TRUE, "max-buffers", 200u,
                 "drop", TRUE, nullptr);
    g_signal_connect(appsink, "new-sample", G_CALLBACK(new_sample_cb), tap);
    gst_bin_add_many(GST_BIN(pipeline_), source, appsink, nullptr);
    if (!gst_element_link(source, appsink)) {
      gst_caps_unref(audio);
      return finishStart(ApiError{kDomain, 1, "The audio elements could not be linked"});
    }
  }
  gst_caps_unref(audio);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  busWatch_ = gst_bus_add_watch(bus, bus_cb, this);
  gst_object_unref(bus);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The error message on the bus says why; wait for it.
    return;
  }
}

// Ends a start exactly once: the callback is moved out before it is called, so a later call finds
// none. On an error the teardown comes first, so the callback sees an object that can be started
// again.
void GstCapture::finishStart(std::optional<ApiError> error) {
  auto done = std::move(startDone_);
  startDone_ = nullptr;
  if (error) teardown();
  if (done) done(error);
}

// Runs on the streaming thread of its branch, so with a microphone two threads can feed the same
// mixer. A buffer that cannot be mapped or has an unknown format is skipped, and the flow goes on.
GstFlowReturn GstCapture::new_sample_cb(GstElement* element, gpointer data) {
  auto* tap = static_cast<AudioTap*>(data);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(element));
  if (!sample) return GST_FLOW_EOS;
  GstAudioInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_audio_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    if (auto kind = sampleFormat(GST_AUDIO_INFO_FORMAT(&info))) {
      // Rate and channel count are read from each sample because the appsink caps leave them open.
      PcmFormat format{*kind, static_cast<double>(GST_AUDIO_INFO_RATE(&info)),
                       GST_AUDIO_INFO_CHANNELS(&info)};
      tap->mixer->add(format, map.data, map.size, tap->side);
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

gboolean GstCapture::bus_cb(GstBus*, GstMessage* message, gpointer data) {
  auto* self = static_cast<GstCapture*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_STATE_CHANGED:
      // Each element posts its own state changes; only the pipeline's own means that the whole
      // capture runs. The playing_ check keeps a later return to PLAYING from reporting a second
      // start.
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(self->pipeline_)) {
        GstState old, now, pending;
        gst_message_parse_state_changed(message, &old, &now, &pending);
        if (now == GST_STATE_PLAYING && !self->playing_) {
          self->playing_ = true;
          self->finishStart(std::nullopt);
        }
      }
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      ApiError failure{kDomain, error ? error->code : 1, error ? error->message : "Capture failed"};
      if (error) g_error_free(error);
      if (!self->playing_) {
        self->finishStart(failure);
        return G_SOURCE_REMOVE;  // finishStart removed the watch with the pipeline
      }
      // Capture broke while recording: the file is as complete as it gets.
      gst_element_set_state(self->pipeline_, GST_STATE_NULL);
      // The handlers run from a copy, so one that replaces events_ does not destroy the function
      // being executed. closed_ is set before they run, which turns a stop() from inside them into
      // a no-op.
      auto events = self->events_;
      self->closed_ = true;
      if (events.ended) events.ended();
      if (events.fileClosed) events.fileClosed();
      break;
    }
    case GST_MESSAGE_EOS: {
      // Every sink has its end of stream: mp4mux has written the index.
      gst_element_set_state(self->pipeline_, GST_STATE_NULL);
      self->closed_ = true;
      auto events = self->events_;
      if (events.fileClosed) events.fileClosed();
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

void GstCapture::stop() {
  // With no pipeline, or once the file is closed, no end of stream would ever come back, so there
  // is nothing to send. Otherwise the event enters at the sources and passes through the encoder
  // and muxer, and bus_cb finishes the work when it reaches the bus.
  if (!pipeline_ || closed_) return;
  gst_element_send_event(pipeline_, gst_event_new_eos());
}

}  // namespace qv::gtk
