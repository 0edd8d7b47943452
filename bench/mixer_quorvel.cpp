// Both sides of a recording through PcmMixer: 48 kHz stereo in, the pump
// taking every two seconds of audio. Prints CPU seconds per audio second.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "mixer_input.h"
#include "recording/pcm_mixer.h"

namespace {

// Time moves with the audio fed, so that each take has two seconds due.
class AudioClock : public qv::Clock {
 public:
  double now() const override { return seconds; }
  TimerId after(double, std::function<void()>) override { return 0; }
  TimerId every(double, std::function<void()>) override { return 0; }
  void cancel(TimerId) override {}
  double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  auto mic = benchInput(seconds, 440), system = benchInput(seconds, 1000);
  AudioClock clock;
  qv::PcmMixer mixer(clock);
  qv::PcmFormat format{qv::SampleFormat::S16, 48000, 2};
  std::size_t bytes = 0, frames = mic.size() / 2;
  double begin = cpuSeconds();
  for (std::size_t at = 0; at + kBufferFrames <= frames; at += kBufferFrames) {
    mixer.add(format, mic.data() + 2 * at, kBufferFrames * 4, 0);
    mixer.add(format, system.data() + 2 * at, kBufferFrames * 4, 1);
    clock.seconds = static_cast<double>(at + kBufferFrames) / 48000;
    if ((at / kBufferFrames + 1) % 200 == 0) bytes += mixer.take(false).size();
  }
  bytes += mixer.take(true).size();
  double used = cpuSeconds() - begin;
  std::printf("%.9f %zu\n", used / seconds, bytes);
  return 0;
}
