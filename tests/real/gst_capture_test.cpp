#include "platform/linux/recording/gst_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
  std::optional<ApiError> error;
};

void start(gst::GstCapture& capture, UniqueFd file, PcmMixer& mixer, Started& started) {
  capture.start(std::move(file), ScreenArea{0, 0, 320, 240}, std::nullopt, mixer, {},
                [&started](std::optional<ApiError> error) {
                  started.done = true;
                  started.error = error;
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

}  // namespace
}  // namespace qv
