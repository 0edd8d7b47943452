#include "platform/linux/capture/gst_capture.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib names its return type Status as a macro; this file means qv::Status.
#undef Status
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/capture/rgb_to_i420.h"
#include "util/log.h"

namespace qv::gst {

namespace {

constexpr const char* kElements[] = {"videoconvert", "x264enc",  "mp4mux",
                                     "fdsink",       "pulsesrc", "appsink"};
constexpr const char* kDomain = "GStreamer";
// The video is written in fragments of this many milliseconds, each complete
// on its own, so that a file whose writer dies (a crash, SIGKILL, a full
// disk) plays up to its last whole fragment instead of not at all.
constexpr guint kFragmentMs = 1000;
// Pulse's own name for the monitor of whatever the default sink is, used
// when the default sink's name cannot be learnt.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
// A compositor sends a frame only when the screen changes; the last one is
// sent again after this many milliseconds without one, so that a still
// screen still fills the video to its full length.
constexpr int kKeepAliveMs = 100;
// The length of one buffer of sound, in microseconds.
constexpr gint64 kAudioSegmentUs = 50000;
// How long the sound server may take to list its devices. A healthy one
// answers within a few hundredths of a second; one that takes the
// connection and never answers holds the asking thread for 30 s.
constexpr guint kSoundServerWaitMs = 3000;

void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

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

// Whether a descriptor can be a connection to PipeWire, checked before
// pipewiresrc takes it: given /dev/null, a pipe or a socket whose other end
// has gone, pipewiresrc waits about 30 s before it fails.
Status usableRemote(int fd) {
  auto unusable = [](const std::string& why) {
    return Error{kDomain, 1, "The desktop's screen-cast connection cannot be used: " + why + "."};
  };
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return unusable("it is not open");
  if (!S_ISSOCK(info.st_mode)) return unusable("it is not a socket");
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return unusable("it is not a stream socket");
  }
  pollfd ends{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&ends, 1, 0) > 0 && (ends.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) {
    return unusable("its other end has closed it");
  }
  return {};
}

// A device of the sound server as pulsesrc names it.
struct PulseDevice {
  std::string name;   // "internal-name"
  std::string kind;   // "device.class": "sound", "monitor", ...
  bool isDefault = false;
  bool source = false;  // an input ("Audio/Source"), a monitor included; else an output
};

// The sound server's sources and sinks, asked of the Pulse device provider
// alone. A device monitor would start every provider installed, and
// PipeWire's own (gstreamer1.0-pipewire 0.3.65) corrupts the heap when it is
// stopped under a running PipeWire; its devices carry no name that pulsesrc
// takes anyway (the provider alone can go once Debian 12 is no longer
// supported and a newer PipeWire shows it stops cleanly). Waits for the
// sound server (30 s, libpulse's own bound, when the server takes the
// connection and never answers): never on the main loop.
std::vector<PulseDevice> pulseDevices() {
  std::vector<PulseDevice> found;
  GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pulsedeviceprovider");
  if (!provider) return found;
  // Started, the provider also learns the server's defaults ("is-default");
  // a probe without a start lists the devices without them.
  bool started = gst_device_provider_start(provider);
  GList* devices = gst_device_provider_get_devices(provider);
  for (GList* item = devices; item; item = item->next) {
    GstDevice* device = GST_DEVICE(item->data);
    bool source = gst_device_has_classes(device, "Audio/Source");
    if (!source && !gst_device_has_classes(device, "Audio/Sink")) continue;
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) continue;
    gchar* name = nullptr;
    g_object_get(device, "internal-name", &name, nullptr);
    PulseDevice entry;
    entry.source = source;
    if (name) entry.name = name;
    g_free(name);
    if (entry.name.empty()) continue;
    if (GstStructure* props = gst_device_get_properties(device)) {
      if (const char* kind = gst_structure_get_string(props, "device.class")) entry.kind = kind;
      gboolean isDefault = FALSE;
      gst_structure_get_boolean(props, "is-default", &isDefault);
      entry.isDefault = isDefault;
      gst_structure_free(props);
    }
    found.push_back(std::move(entry));
  }
  g_list_free_full(devices, gst_object_unref);
  if (started) gst_device_provider_stop(provider);
  gst_object_unref(provider);
  return found;
}

// Outside a sandbox there is no per-application permission: the microphone
// is the sound server's default source when that is a real input, else its
// first real input. A monitor (what an output plays) is never one, even as
// the default source, or system audio would be mixed in twice.
std::optional<std::string> microphoneOf(const std::vector<PulseDevice>& devices) {
  std::optional<std::string> first, preferred;
  for (const auto& source : devices) {
    if (!source.source || source.kind == "monitor") continue;
    if (!first) first = source.name;
    if (source.isDefault && !preferred) preferred = source.name;
  }
  return preferred ? preferred : first;
}

// The monitor of the sound server's default sink, by its real name. PipeWire's
// Pulse server does not resolve "@DEFAULT_MONITOR@" and records the default
// source (the microphone) in its place; "<sink>.monitor" means the same on
// both servers.
std::string monitorOf(const std::vector<PulseDevice>& devices) {
  for (const auto& sink : devices) {
    if (!sink.source && sink.isDefault) return sink.name + ".monitor";
  }
  return kDefaultMonitor;
}

}  // namespace

// Every pipeline thread of the process. A thread may still wait in
// pipewiresrc (about 30 s) when the program ends: exit() would then run the
// static destructors of GStreamer, GLib and their plugins under it. At exit,
// the threads get a short time to end; one that is still there ends the
// process with the status exit() was given, without those destructors.
// Never destroyed: its threads may outlive every static object.
class PipelineThreads {
 public:
  static PipelineThreads& get() {
    static auto* threads = new PipelineThreads;
    return *threads;
  }

  void start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    joinEnded();
    if (!exitHooked_) {
      // Registered once, at the first thread: exit() runs it before the
      // static destructors registered earlier and before every library's
      // own, which the dynamic loader runs last. (The recording module that
      // holds this code stays loaded for the process's life.)
      exitHooked_ = ::on_exit(atExit, this) == 0;
    }
    Entry& entry = threads_.emplace_back();
    try {
      entry.thread = std::thread([this, &entry, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        entry.ended = true;
        ended_.notify_all();
      });
    } catch (...) {
      threads_.pop_back();
      throw;
    }
  }

  bool endWithin(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    bool all = ended_.wait_for(lock, bound, [&] {
      return std::all_of(threads_.begin(), threads_.end(), [](auto& e) { return e.ended; });
    });
    joinEnded();
    return all;
  }

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;  // guarded by `mutex_`; then only the thread's own end is left
  };

  // Under `mutex_`.
  void joinEnded() {
    threads_.remove_if([](Entry& entry) {
      if (entry.ended) entry.thread.join();
      return entry.ended;
    });
  }

  static void atExit(int status, void* self) {
    if (static_cast<PipelineThreads*>(self)->endWithin(kExitWaitMs)) return;
    // What the program printed goes out first; its log is written as it
    // goes and its settings atomically, so nothing else is lost.
    std::fflush(nullptr);
    ::_exit(status);
  }

  // Long enough for a pipeline that is ending to close its file, short
  // enough that a quit during a start stuck in PipeWire is not felt.
  static constexpr std::chrono::milliseconds kExitWaitMs{1000};

  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> threads_;  // guarded by `mutex_`
  bool exitHooked_ = false;   // guarded by `mutex_`
};

// One thread that runs a capture's pipeline jobs in order. Its owner never
// waits for it: once the owner is gone, the thread runs the jobs still
// queued (the pipeline's end, which holds what that needs) and ends.
class PipelineThread {
 public:
  PipelineThread() : queue_(std::make_shared<Queue>()) {
    PipelineThreads::get().start([queue = queue_] { run(*queue); });
  }
  ~PipelineThread() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->leaving = true;
    }
    queue_->wake.notify_one();
  }
  PipelineThread(const PipelineThread&) = delete;
  PipelineThread& operator=(const PipelineThread&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->jobs.push_back(std::move(job));
    }
    queue_->wake.notify_one();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool leaving = false;
  };

  static void run(Queue& queue) {
    pthread_setname_np(pthread_self(), "qv-pipeline");
    std::unique_lock lock(queue.mutex);
    while (true) {
      queue.wake.wait(lock, [&] { return queue.leaving || !queue.jobs.empty(); });
      if (queue.jobs.empty()) return;
      auto job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes before the next one runs
      lock.lock();
    }
  }

  // Shared with the thread, which outlives its owner.
  std::shared_ptr<Queue> queue_;
};

// One audio branch: where its buffers go. Read on a streaming thread, which
// may outlive the capture (the pipeline ends on its own thread): the capture
// clears `mixer` under the lock before it goes, and the tap itself stays
// until the pipeline is down.
struct GstCapture::AudioTap {
  std::mutex mutex;
  PcmMixer* mixer;  // guarded by `mutex`; none once the capture has gone
  int side;
  GstElement* source;  // owned by the pipeline
};

// What a probe on the file's sink holds; goes with the probe.
struct GstCapture::FileEvent {
  glib::GlibPoster mainLoop;
  std::function<void()> then;  // guarded by the capture's lifetime
};

GstCapture::GstCapture() { ensureGst(); }

GstCapture::~GstCapture() { teardown(); }

void GstCapture::teardown() {
  dropSoundQuestion();
  if (busWatch_) g_source_remove(busWatch_);
  busWatch_ = 0;
  // No buffer reaches the mixer from here, however long the streaming
  // threads take to end.
  for (auto& tap : taps_) {
    std::lock_guard lock(tap->mutex);
    tap->mixer = nullptr;
  }
  if (pipeline_) {
    // Ending the pipeline joins its streaming threads (and waits for
    // PipeWire); the descriptors it reads and writes, and the taps its
    // signals point at, go only after it.
    auto file = std::make_shared<UniqueFd>(std::move(file_));
    thread_->post([pipeline = pipeline_, taps = std::move(taps_), file, remote = remote_] {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    });
    pipeline_ = nullptr;
  }
  taps_.clear();
  screen_ = nullptr;
  sink_ = nullptr;
  fileSide_.clear();
  file_.reset();
}

std::vector<std::string> GstCapture::missingElements(bool pipeWire) {
  ensureGst();
  std::vector<std::string> missing;
  std::vector<const char*> names{pipeWire ? "pipewiresrc" : "ximagesrc"};
  names.insert(names.end(), std::begin(kElements), std::end(kElements));
  for (const char* name : names) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) {
      missing.emplace_back(name);
    } else {
      gst_object_unref(factory);
    }
  }
  return missing;
}

void GstCapture::prepareAhead(bool pipeWire) {
  // A pipeline thread: a quit while it runs waits for it as for any other
  // (and ends without static destructors once that wait is over).
  PipelineThreads::get().start([pipeWire] {
    pthread_setname_np(pthread_self(), "qv-pipeline");
    ensureGst();
    registerRgbToI420();
    for (const char* name : {pipeWire ? "pipewiresrc" : "ximagesrc", "queue", "capsfilter", "videoconvert",
                             kRgbToI420, "x264enc", "mp4mux", "fdsink", "pulsesrc", "appsink"}) {
      if (GstElement* element = make(name)) gst_object_unref(element);
    }
    if (GstDeviceProviderFactory* sound = gst_device_provider_factory_find("pulsedeviceprovider")) {
      if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(sound))) gst_object_unref(loaded);
      gst_object_unref(sound);
    }
  });
}

bool GstCapture::pipelinesEnded(std::chrono::milliseconds bound) {
  return PipelineThreads::get().endWithin(bound);
}

bool GstCapture::screenCaptureAvailable() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

void GstCapture::usePipeWire(int remote, std::uint32_t node) {
  node_ = node;
  remote_ = std::make_shared<UniqueFd>(remote >= 0 ? ::fcntl(remote, F_DUPFD_CLOEXEC, 3) : -1);
}

void GstCapture::askSoundServer(std::function<void(std::optional<SoundDevices>)> then) {
  dropSoundQuestion();
  if (!thread_) thread_ = std::make_unique<PipelineThread>();
  soundThen_ = std::move(then);
  soundWait_ = g_timeout_add(kSoundServerWaitMs, sound_wait_cb, this);
  // On the pipeline thread, in order with the pipelines' jobs: a server that
  // never answers holds this job and those after it, never the main loop.
  thread_->post([mainLoop = mainLoop_, answered = lifetime_.guard([this](SoundDevices devices) {
                   soundAnswered(std::move(devices));
                 })]() mutable {
    auto devices = pulseDevices();
    SoundDevices answer{microphoneOf(devices), monitorOf(devices)};
    mainLoop.post([answered = std::move(answered), answer = std::move(answer)]() mutable {
      answered(std::move(answer));
    });
  });
}

void GstCapture::soundAnswered(SoundDevices devices) {
  // An answer that comes after its bound is the server's all the same: the
  // question still waiting, if any, takes it.
  if (soundWait_) g_source_remove(soundWait_);
  soundWait_ = 0;
  if (auto then = std::exchange(soundThen_, nullptr)) then(std::move(devices));
}

gboolean GstCapture::sound_wait_cb(gpointer data) {
  auto* self = static_cast<GstCapture*>(data);
  self->soundWait_ = 0;
  logError("The sound server did not answer",
           {{"WAITED_MS", std::to_string(kSoundServerWaitMs)}});
  if (auto then = std::exchange(self->soundThen_, nullptr)) then(std::nullopt);
  return G_SOURCE_REMOVE;
}

void GstCapture::dropSoundQuestion() {
  if (soundWait_) g_source_remove(soundWait_);
  soundWait_ = 0;
  soundThen_ = nullptr;
}

void GstCapture::prepare(std::function<void(Status)> done) {
  // Nothing is wanted of the user here; the microphone is learnt before the
  // server is told whether there is one. A sound server that does not answer
  // in time leaves the recording without a microphone, as one without any
  // input does.
  microphone_.reset();
  prepareDone_ = std::move(done);
  askSoundServer([this](std::optional<SoundDevices> devices) {
    if (devices) microphone_ = devices->microphone;
    if (auto done = std::exchange(prepareDone_, nullptr)) done({});
  });
}

void GstCapture::cancelPrepare() {
  auto done = std::exchange(prepareDone_, nullptr);
  if (!done) return;
  dropSoundQuestion();
  done(Recorder::cancelled());
}

std::optional<std::string> GstCapture::findMicrophone() { return microphone_; }

std::optional<ScreenArea> GstCapture::screenUnderPointer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) == 0) return std::nullopt;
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

void GstCapture::start(UniqueFd file, const ScreenArea& area,
                       const std::optional<std::string>& microphone, PcmMixer& mixer, Events events,
                       std::function<void(Status)> done) {
  teardown();
  file_ = std::move(file);
  events_ = std::move(events);
  startDone_ = std::move(done);
  playing_ = false;
  stopping_ = false;
  closed_ = false;
  fileReported_ = false;
  if (node_) {
    // The portal closed the session while the server opened the recording.
    if (sourceGone_) {
      return finishStart(
          Error{kDomain, 1, "The desktop ended the screen cast before the recording started."});
    }
    if (auto usable = usableRemote(remote_->get()); !usable.ok()) {
      return finishStart(std::move(usable));
    }
  }
  // The system audio is the default sink's monitor, which only the sound
  // server can name. Without an answer there is no system audio to record,
  // and a recording is never made without it, as with no sound server at all.
  askSoundServer([this, area, microphone, &mixer](std::optional<SoundDevices> devices) {
    if (!devices) {
      return finishStart(Error{kDomain, 1,
                               "The sound server did not answer within " +
                                   std::to_string(kSoundServerWaitMs / 1000) +
                                   " seconds: the system audio cannot be recorded."});
    }
    build(area, microphone, mixer, devices->monitor);
  });
}

void GstCapture::build(const ScreenArea& area, const std::optional<std::string>& microphone,
                       PcmMixer& mixer, const std::string& systemMonitor) {
  pipeline_ = gst_pipeline_new("quorvel-recording");
  // The system clock paces the screen: with a sound source's clock, the
  // video would stall when the sound server goes away.
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
  gst_object_unref(clock);
  GstElement* screen = make(node_ ? "pipewiresrc" : "ximagesrc");
  GstElement* rateFilter = make("capsfilter");
  // videoconvert passes the screen's 32-bit RGB through untouched and only
  // converts a source that offers nothing else; the converter after it
  // makes the encoder's I420.
  GstElement* convert = make("videoconvert");
  GstElement* toI420 = registerRgbToI420() ? make(kRgbToI420) : nullptr;
  GstElement* encoder = make("x264enc");
  GstElement* mux = make("mp4mux");
  GstElement* sink = make("fdsink");
  // pipewiresrc waits for its buffers to come back before it takes the next
  // frame: with the encoder in its thread, a slow encoder starved it
  // (PipeWire 0.3.65 then sent nothing more after about twenty frames). A
  // short leaky queue hands the frames to a thread of their own and drops
  // the oldest when the encoder falls behind (it stays with any PipeWire: an
  // encoder that falls behind must not hold the stream).
  GstElement* queue = node_ ? make("queue") : nullptr;
  if (!screen || !rateFilter || !convert || !toI420 || !encoder || !mux || !sink ||
      (node_ && !queue)) {
    for (GstElement* e : {screen, queue, rateFilter, convert, toI420, encoder, mux, sink}) {
      if (e) gst_object_unref(e);
    }
    return finishStart(Error{kDomain, 1, "The video elements could not be created"});
  }
  screen_ = screen;
  fileSide_ = {rateFilter, convert, toI420, encoder, mux, sink};
  if (queue) {
    g_object_set(queue, "max-size-buffers", 3u, "max-size-bytes", 0u, "max-size-time", guint64{0},
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    fileSide_.insert(fileSide_.begin(), queue);
  }
  GstCaps* rate = nullptr;
  if (node_) {
    // The stream comes at the compositor's pace and size, the pointer in it
    // as the portal was asked. Its buffers carry no times of their own.
    std::string node = std::to_string(*node_);
    g_object_set(screen, "fd", remote_->get(), "path", node.c_str(), "do-timestamp", TRUE,
                 "keepalive-time", kKeepAliveMs, "resend-last", TRUE, nullptr);
    rate = gst_caps_new_empty_simple("video/x-raw");
  } else {
    // 4:2:0 video needs even sizes.
    int width = area.width & ~1, height = area.height & ~1;
    g_object_set(screen, "use-damage", FALSE, "show-pointer", TRUE, "startx",
                 static_cast<guint>(area.x), "starty", static_cast<guint>(area.y), "endx",
                 static_cast<guint>(area.x + width - 1), "endy",
                 static_cast<guint>(area.y + height - 1), nullptr);
    rate = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  }
  g_object_set(rateFilter, "caps", rate, nullptr);
  gst_caps_unref(rate);
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "veryfast");
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  // Constant quality rather than the element's default fixed bit rate,
  // which starves a full-screen picture and spends time on rate control.
  gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
  // In that mode the element still caps the stream at its "bitrate" (2 Mbit/s
  // by default) through x264's buffer model, which blurs every frame where much
  // of the screen changes (a scroll, a new window: about 15 Mbit/s at this
  // quality in full HD). x264 drops a maximum rate that has no buffer.
  g_object_set(encoder, "quantizer", 23u, "key-int-max", 60u, "vbv-buf-capacity", 0u, nullptr);
  g_object_set(mux, "fragment-duration", kFragmentMs, nullptr);
  // The file was opened and checked once; it is never opened again by name.
  // Neither sink waits for a first buffer before the pipeline plays
  // ("async"): the file's first bytes come with the muxer's first output, and
  // a pipeline whose state waited for them held the screen source back:
  // after its first two pictures, the next came some 1.5 s later.
  g_object_set(sink, "fd", file_.get(), "sync", FALSE, "async", FALSE, nullptr);
  sink_ = sink;
  // After a stop, the file is complete once its end of stream reaches the
  // file's sink: every buffer before it has been written. That is said at
  // once, not after the pipeline's end, which waits for the sound's end of
  // stream too, and pulsesrc holds that for 30 s when its server hangs.
  GstPad* written = gst_element_get_static_pad(sink, "sink");
  auto freeEvent = [](gpointer event) { delete static_cast<FileEvent*>(event); };
  gst_pad_add_probe(written, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, file_end_cb,
                    new FileEvent{mainLoop_, lifetime_.guard([this] {
                                    if (stopping_) reportFileClosed();
                                  })},
                    freeEvent);
  // The capture has started once the muxer writes its first bytes, which
  // it does with the first picture: the header and that frame.
  gst_pad_add_probe(written, GST_PAD_PROBE_TYPE_BUFFER, first_write_cb,
                    new FileEvent{mainLoop_, lifetime_.guard([this] { firstWritten(); })}, freeEvent);
  gst_object_unref(written);
  gst_bin_add(GST_BIN(pipeline_), screen);
  for (GstElement* element : fileSide_) gst_bin_add(GST_BIN(pipeline_), element);
  GstElement* previous = screen;
  for (GstElement* element : fileSide_) {
    if (!gst_element_link(previous, element)) {
      return finishStart(Error{kDomain, 1, "The video elements could not be linked"});
    }
    previous = element;
  }

  struct Branch {
    const char* device;
    int side;
  };
  std::vector<Branch> branches{{systemMonitor.c_str(), 1}};
  if (microphone) branches.push_back({microphone->c_str(), 0});
  GstCaps* audio = gst_caps_from_string(
      "audio/x-raw, format=(string){ S16LE, S32LE, F32LE, F64LE }, layout=(string)interleaved");
  for (const auto& branch : branches) {
    GstElement* source = make("pulsesrc");
    GstElement* appsink = make("appsink");
    if (!source || !appsink) {
      if (source) gst_object_unref(source);
      if (appsink) gst_object_unref(appsink);
      gst_caps_unref(audio);
      return finishStart(Error{kDomain, 1, "The audio elements could not be created"});
    }
    // Segments of kAudioSegmentUs rather than the element's 10 ms: the sound
    // is mixed half a second behind the clock and sent every two seconds,
    // so a short segment buys nothing but a hundred wake-ups a second on
    // each branch (the thread, the sample, the mixer's lock and resampler).
    g_object_set(source, "device", branch.device, "latency-time", kAudioSegmentUs, nullptr);
    auto tap = std::make_shared<AudioTap>();
    tap->mixer = &mixer;
    tap->side = branch.side;
    tap->source = source;
    taps_.push_back(tap);
    // Not waiting on the end of stream for unread samples: a branch whose
    // source died must not hold back the end of the video.
    g_object_set(appsink, "caps", audio, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, "max-buffers", 200u,
                 "drop", TRUE, "wait-on-eos", FALSE, nullptr);
    g_signal_connect(appsink, "new-sample", G_CALLBACK(new_sample_cb), tap.get());
    gst_bin_add_many(GST_BIN(pipeline_), source, appsink, nullptr);
    if (!gst_element_link(source, appsink)) {
      gst_caps_unref(audio);
      return finishStart(Error{kDomain, 1, "The audio elements could not be linked"});
    }
  }
  gst_caps_unref(audio);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  busWatch_ = gst_bus_add_watch(bus, bus_cb, this);
  gst_object_unref(bus);
  // The start ends with the first bytes in the file; the recorder bounds how
  // long that may take.
  thread_->post([pipeline = GST_ELEMENT(gst_object_ref(pipeline_)), mainLoop = mainLoop_,
                 failed = lifetime_.guard([this] { stateChangeFailed(); })]() mutable {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      mainLoop.post(std::move(failed));
    }
    gst_object_unref(pipeline);
  });
}

void GstCapture::stateChangeFailed() {
  if (!startDone_ || !pipeline_) return;
  // The element that failed says why on the bus, if the watch has not
  // taken it yet.
  std::string why = "The capture pipeline could not start";
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    if (error && error->message) why = error->message;
    if (error) g_error_free(error);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  finishStart(Error{kDomain, 1, why});
}

void GstCapture::finishStart(Status outcome) {
  auto done = std::move(startDone_);
  startDone_ = nullptr;
  if (!outcome.ok()) teardown();
  if (done) done(std::move(outcome));
}

GstFlowReturn GstCapture::new_sample_cb(GstElement* element, gpointer data) {
  auto* tap = static_cast<AudioTap*>(data);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(element));
  std::lock_guard lock(tap->mutex);
  if (!sample) return GST_FLOW_EOS;
  // The capture has gone (its file is complete; the pipeline ends behind it).
  if (!tap->mixer) {
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  GstAudioInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_audio_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    if (auto kind = sampleFormat(GST_AUDIO_INFO_FORMAT(&info))) {
      PcmFormat format{*kind, static_cast<double>(GST_AUDIO_INFO_RATE(&info)),
                       GST_AUDIO_INFO_CHANNELS(&info)};
      tap->mixer->add(format, map.data, map.size, tap->side);
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

std::string GstCapture::describeFailure(GstObject* source, const GError* error) const {
  std::string message = error && error->message ? error->message : "unknown error";
  for (const auto& tap : taps_) {
    if (source == GST_OBJECT(tap->source)) {
      return "The sound could not be recorded any more (" + message + ").";
    }
  }
  if (source == GST_OBJECT(screen_)) {
    return "The screen could not be captured any more (" + message + ").";
  }
  if (error && error->domain == GST_RESOURCE_ERROR &&
      error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT) {
    return "The disk is full (" + message + ").";
  }
  if (source == GST_OBJECT(sink_)) return "The video file could not be written (" + message + ").";
  return "Capture failed (" + message + ").";
}

bool GstCapture::onFileSide(GstObject* source) const {
  for (auto* element : fileSide_) {
    if (source == GST_OBJECT(element)) return true;
  }
  return false;
}

void GstCapture::closeFile() {
  if (closed_) return;
  closed_ = true;
  // Joins the streaming threads, on the pipeline's thread; the fragments
  // written so far stay playable. The file is closed once nothing writes.
  auto file = std::make_shared<UniqueFd>(std::move(file_));
  thread_->post([pipeline = GST_ELEMENT(gst_object_ref(pipeline_)), file, mainLoop = mainLoop_,
                 closed = lifetime_.guard([this] { reportFileClosed(); })]() mutable {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    file->reset();
    mainLoop.post(std::move(closed));
  });
}

void GstCapture::reportFileClosed() {
  if (std::exchange(fileReported_, true)) return;
  auto events = events_;
  if (events.fileClosed) events.fileClosed();
}

GstPadProbeReturn GstCapture::file_end_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* end = static_cast<FileEvent*>(data);
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) end->mainLoop.post(end->then);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstCapture::first_write_cb(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* first = static_cast<FileEvent*>(data);
  if (first->then) first->mainLoop.post(std::exchange(first->then, nullptr));
  return GST_PAD_PROBE_REMOVE;
}

void GstCapture::firstWritten() {
  if (playing_ || !startDone_) return;
  playing_ = true;
  finishStart({});
}

gboolean GstCapture::bus_cb(GstBus*, GstMessage* message, gpointer data) {
  auto* self = static_cast<GstCapture*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      {
        gchar* element = gst_object_get_path_string(GST_MESSAGE_SRC(message));
        logError("GStreamer error while recording",
                 {{"ELEMENT", element ? element : ""},
                  {"ERROR", error && error->message ? error->message : ""},
                  {"GST_DEBUG_INFO", debug ? debug : ""},
                  {"STAGE", self->playing_ ? (self->closed_ ? "after closing the file" : "recording") : "starting"}});
        g_free(element);
        g_free(debug);
      }
      if (!self->playing_) {
        Error failure{kDomain, error ? error->code : 1, error ? error->message : "Capture failed"};
        if (error) g_error_free(error);
        self->finishStart(failure);
        return G_SOURCE_REMOVE;  // finishStart removed the watch with the pipeline
      }
      if (self->closed_) {
        if (error) g_error_free(error);
        break;
      }
      std::string reason = self->describeFailure(GST_MESSAGE_SRC(message), error);
      bool fileSide = self->onFileSide(GST_MESSAGE_SRC(message));
      if (error) g_error_free(error);
      if (!self->stopping_) {
        // The recording ends as a stop ends it: the owner stops, which sends
        // the end of stream; a dead audio branch has already ended its own.
        auto events = self->events_;
        if (events.ended) events.ended(reason);
      }
      // Past the screen source the file can take nothing more: it is as
      // complete as it gets. Otherwise the end of stream closes it.
      if (fileSide) self->closeFile();
      break;
    }
    case GST_MESSAGE_EOS:
      // Every sink has its end of stream: mp4mux has written the last fragment.
      if (!self->stopping_ && !self->closed_) {
        auto events = self->events_;
        if (events.ended) events.ended("The screen capture ended by itself.");
      }
      self->closeFile();
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

void GstCapture::stop() {
  if (!pipeline_ || closed_ || stopping_) return;
  stopping_ = true;
  // Workaround: pipewiresrc (PipeWire 0.3.65) passes no end of stream on once
  // its node is gone, so the end also goes into the element after it (the
  // queue), which hands it to the muxer after the frames it holds. Only then: a stream whose node
  // lives ends cleanly through pipewiresrc itself, and cut off like this it would keep the node's
  // producer from serving its next consumer. Remove once pipewiresrc ends its stream when the node
  // goes away.
  GstPad* afterSource =
      node_ && sourceGone_ ? gst_element_get_static_pad(fileSide_.front(), "sink") : nullptr;
  // Sending an event to a source takes its state lock, which a state change
  // still waiting on PipeWire holds: on the pipeline's thread.
  // The screen's end goes first, then the sound's, each source on its own:
  // pulsesrc takes an end of stream through its sound server, which holds
  // it for 30 s when the server hangs, and the video must not go on being
  // written meanwhile.
  std::vector<GstElement*> sounds;
  for (const auto& tap : taps_) sounds.push_back(GST_ELEMENT(gst_object_ref(tap->source)));
  thread_->post([screen = GST_ELEMENT(gst_object_ref(screen_)), sounds, afterSource] {
    // A start that failed before the screen source opened (a sound source
    // that could not connect fails it first) has nothing to end, and
    // pipewiresrc (0.3.65) takes an end of stream before it is open through
    // the connection it does not have yet: a crash (the check can go once
    // Debian 12 is no longer supported). The failed start ends
    // the recording on its own. Only this thread changes the states.
    GstState state = GST_STATE_NULL;
    gst_element_get_state(screen, &state, nullptr, 0);
    if (state >= GST_STATE_READY) {
      gst_element_send_event(screen, gst_event_new_eos());
      if (afterSource) gst_pad_send_event(afterSource, gst_event_new_eos());
      for (GstElement* sound : sounds) gst_element_send_event(sound, gst_event_new_eos());
    }
    if (afterSource) gst_object_unref(afterSource);
    for (GstElement* sound : sounds) gst_object_unref(sound);
    gst_object_unref(screen);
  });
}

}  // namespace qv::gst
