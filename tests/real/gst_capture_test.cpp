#include "platform/linux/capture/gst_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"

namespace qv {
namespace {

// A file for the video, removed at the end.
class VideoTarget {
 public:
  VideoTarget() {
    char pattern[] = "/tmp/quorvel-capture-XXXXXX";
    fd_ = UniqueFd(::mkstemp(pattern));
    path_ = pattern;
  }
  ~VideoTarget() { ::unlink(path_.c_str()); }
  UniqueFd take() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  std::string path_;
};

struct Started {
  bool done = false;
  std::optional<Error> error;
};

void start(gst::GstCapture& capture, UniqueFd file, PcmMixer& mixer, Started& started) {
  capture.start(std::move(file), ScreenArea{0, 0, 320, 240}, std::nullopt, mixer, {},
                [&started](Status outcome) {
                  started.done = true;
                  if (!outcome.ok()) started.error = outcome.error();
                });
}

// What the portal hands over must be a live connection: /dev/null, a pipe or
// a socket whose other end has gone fail the start at once, with why,
// instead of pipewiresrc waiting for them.
TEST(GstCaptureTest, ADescriptorThatIsNoConnectionFailsTheStartAtOnce) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  UniqueFd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd dead(pair[0]);
  ::close(pair[1]);
  UniqueFd devNull(::open("/dev/null", O_RDWR));
  const std::pair<int, const char*> cases[] = {
      {devNull.get(), "it is not a socket"},
      {pipeRead.get(), "it is not a socket"},
      {dead.get(), "its other end has closed it"},
      {-1, "it is not open"},
  };
  test::ManualClock clock;
  PcmMixer mixer(clock);
  for (auto [fd, why] : cases) {
    SCOPED_TRACE(why);
    gst::GstCapture capture;
    capture.usePipeWire(fd, 42);
    VideoTarget video;
    Started started;
    start(capture, video.take(), mixer, started);
    ASSERT_TRUE(started.done);
    ASSERT_TRUE(started.error);
    EXPECT_EQ(started.error->message,
              std::string("The desktop's screen-cast connection cannot be used: ") + why + ".");
  }
}

// A connection that never answers makes pipewiresrc wait in its state
// change (about 30 s): neither the start nor the capture's end waits with
// it, on the calling thread.
TEST(GstCaptureTest, ACaptureWhosePipeWireNeverAnswersGoesWithoutWaiting) {
  if (std::getenv("PIPEWIRE_REMOTE")) GTEST_SKIP() << "PIPEWIRE_REMOTE would pick another remote";
  if (auto missing = gst::GstCapture::missingElements(true); !missing.empty()) {
    GTEST_SKIP() << "GStreamer elements missing, " << missing.front() << " first";
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]), silent(pair[1]);  // the other end stays open and says nothing
  test::ManualClock clock;
  PcmMixer mixer(clock);
  VideoTarget video;
  Started started;
  auto began = std::chrono::steady_clock::now();
  {
    gst::GstCapture capture;
    capture.usePipeWire(mine.get(), 42);
    start(capture, video.take(), mixer, started);
    capture.stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_FALSE(started.done);
}

// Captures that go while their start waits for PipeWire leave their pipeline
// threads behind, and the process must still end cleanly: each thread runs
// its capture's last jobs (a start that failed, then its stop) and ends, and
// one still waiting in pipewiresrc when the process ends lets it end without
// the libraries' static destructors. Whether that worked is the process's
// exit status, which this test's own run (a ctest entry of its own) checks.
TEST(GstCaptureTest, CapturesThatGoWhileTheirStartWaitsLeaveAProcessThatEndsCleanly) {
  if (std::getenv("PIPEWIRE_REMOTE")) GTEST_SKIP() << "PIPEWIRE_REMOTE would pick another remote";
  if (auto missing = gst::GstCapture::missingElements(true); !missing.empty()) {
    GTEST_SKIP() << "GStreamer elements missing, " << missing.front() << " first";
  }
  test::ManualClock clock;
  PcmMixer mixer(clock);
  // The other ends stay open and say nothing until the process ends.
  static std::vector<UniqueFd> silent;
  for (int i = 0; i < 8; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd mine(pair[0]);
    silent.emplace_back(pair[1]);
    VideoTarget video;
    Started started;
    gst::GstCapture capture;
    capture.usePipeWire(mine.get(), 42);
    start(capture, video.take(), mixer, started);
    capture.stop();
  }
  // Without a sound server the starts fail at once and the threads end
  // here, after their stops; with one they wait in pipewiresrc and are
  // still there when the process ends. Either is right: not asserted.
  gst::GstCapture::pipelinesEnded(std::chrono::seconds(5));
}

// A sound server that takes the connection and never answers: a Unix socket
// that listens and accepts nothing, named in PULSE_SERVER for as long as it
// lives.
class SilentSoundServer {
 public:
  SilentSoundServer() {
    char folder[] = "/tmp/quorvel-pulse-XXXXXX";
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    path_ = folder_ + "/native";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 64) != 0) {
      socket_.reset();
      return;
    }
    if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
    ::setenv("PULSE_SERVER", ("unix:" + path_).c_str(), 1);
  }
  ~SilentSoundServer() {
    if (previous_) {
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
    socket_.reset();
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  bool listening() const { return socket_.get() >= 0; }

 private:
  std::string folder_, path_;
  std::optional<std::string> previous_;
  UniqueFd socket_;
};

// Runs the main loop until `done` or for `bound`; whether `done` came.
bool runMainLoopUntil(const bool& done, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
  }
  return done;
}

// libpulse waits 30 s for a server that takes the connection and says
// nothing. Neither the microphone's look-up nor the start waits with it
// on the main loop: the look-up gives up after its bound and leaves the
// recording without a microphone, and the start, which cannot name the
// system audio without the server, fails within its own bound with why.
// Starts that follow, each behind the look-ups still waiting, do the same.
TEST(GstCaptureTest, ASoundServerThatNeverAnswersHoldsNeitherTheMainLoopNorTheStart) {
  SilentSoundServer server;
  ASSERT_TRUE(server.listening());
  test::ManualClock clock;
  PcmMixer mixer(clock);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    gst::GstCapture capture;
    Started prepared;
    auto began = std::chrono::steady_clock::now();
    capture.prepare([&prepared](Status outcome) {
      prepared.done = true;
      if (!outcome.ok()) prepared.error = outcome.error();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    ASSERT_TRUE(runMainLoopUntil(prepared.done, std::chrono::seconds(10)));
    EXPECT_FALSE(prepared.error);
    EXPECT_FALSE(capture.findMicrophone());

    VideoTarget video;
    Started started;
    began = std::chrono::steady_clock::now();
    start(capture, video.take(), mixer, started);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    EXPECT_FALSE(started.done);
    ASSERT_TRUE(runMainLoopUntil(started.done, std::chrono::seconds(10)));
    ASSERT_TRUE(started.error);
    EXPECT_EQ(started.error->message,
              "The sound server did not answer within 3 seconds: the system audio cannot be "
              "recorded.");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
}

// A cancelled look-up answers at once, cancelled, and its late answer goes
// nowhere.
TEST(GstCaptureTest, ACancelledLookUpAnswersAtOnce) {
  SilentSoundServer server;
  ASSERT_TRUE(server.listening());
  gst::GstCapture capture;
  int answers = 0;
  std::optional<Error> answer;
  capture.prepare([&](Status outcome) {
    ++answers;
    if (!outcome.ok()) answer = outcome.error();
  });
  capture.cancelPrepare();
  ASSERT_EQ(answers, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, Recorder::kCancelled);
  bool never = false;
  runMainLoopUntil(never, std::chrono::seconds(4));
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace qv
