#include "recording/pcm_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "fakes.h"

namespace qv {
namespace {

using test::ManualClock;

constexpr double kPi = 3.14159265358979323846;

// One side of the mixer's output bytes, as signed samples.
std::vector<int> channel(const std::string& pcm, int side) {
  std::vector<int> out(pcm.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto lo = static_cast<unsigned char>(pcm[4 * i + 2 * side]);
    auto hi = static_cast<unsigned char>(pcm[4 * i + 2 * side + 1]);
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

// Interleaved samples of a sine in every channel, in the given encoding.
std::vector<unsigned char> tone(const PcmFormat& format, double hz, double amplitude,
                                double seconds, double phase0 = 0) {
  auto frames = static_cast<std::size_t>(std::llround(seconds * format.rate));
  std::vector<unsigned char> bytes(frames * format.frameBytes());
  auto* p = bytes.data();
  for (std::size_t i = 0; i < frames; ++i) {
    double v = amplitude * std::sin(phase0 + 2 * kPi * hz * static_cast<double>(i) / format.rate);
    for (int c = 0; c < format.channels; ++c) {
      switch (format.sample) {
        case SampleFormat::S16: {
          auto s = static_cast<std::int16_t>(std::lround(v * 32767));
          std::memcpy(p, &s, 2);
          p += 2;
          break;
        }
        case SampleFormat::S32: {
          auto s = static_cast<std::int32_t>(std::llround(v * 2147483647.0));
          std::memcpy(p, &s, 4);
          p += 4;
          break;
        }
        case SampleFormat::F32: {
          auto s = static_cast<float>(v);
          std::memcpy(p, &s, 4);
          p += 4;
          break;
        }
        case SampleFormat::F64:
          std::memcpy(p, &v, 8);
          p += 8;
          break;
      }
    }
  }
  return bytes;
}

// Feeds bytes in buffers whose frame counts cycle through `sizes`.
void feed(PcmMixer& mixer, const PcmFormat& format, const std::vector<unsigned char>& bytes,
          int side, const std::vector<std::size_t>& sizes) {
  std::size_t frameBytes = format.frameBytes(), at = 0, k = 0;
  while (at < bytes.size()) {
    std::size_t n = std::min(sizes[k++ % sizes.size()] * frameBytes, bytes.size() - at);
    mixer.add(format, bytes.data() + at, n, side);
    at += n;
  }
}

double rms(const std::vector<int>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Frequency from the rising zero crossings between the first and the last one.
double frequency(const std::vector<int>& s, std::size_t from, std::size_t to) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  return static_cast<double>(count - 1) * PcmMixer::kRate / static_cast<double>(last - first);
}

// The resampler holds back up to a few hundred samples of its filter and
// block; no more than that may be missing, and nothing may be added.
void expectLength(std::size_t actual, std::size_t expected) {
  EXPECT_LE(actual, expected + 32);
  EXPECT_GE(actual + 800, expected);
}

int largestStep(const std::vector<int>& s, std::size_t from, std::size_t to) {
  int step = 0;
  for (std::size_t i = from + 1; i < to; ++i) step = std::max(step, std::abs(s[i] - s[i - 1]));
  return step;
}

TEST(PcmMixerTest, ToneComesOutAt16kHzWithItsFrequencyAndLevel) {
  ManualClock clock;
  PcmMixer mixer(clock);
  PcmFormat stereo48{SampleFormat::S16, 48000, 2};
  feed(mixer, stereo48, tone(stereo48, 1000, 0.5, 3), 1, {441});
  auto out = mixer.take(true);
  auto system = channel(out, 1);
  auto mic = channel(out, 0);

  expectLength(system.size(), 48000);
  std::size_t from = 1600, to = system.size() - 1600;  // away from the edges of the stream
  EXPECT_NEAR(frequency(system, from, to), 1000, 1);
  EXPECT_NEAR(rms(system, from, to), 0.5 * 32767 / std::sqrt(2.0), 0.01 * 11585);
  EXPECT_EQ(rms(mic, 0, mic.size()), 0);  // the absent side is silence
}

// Many small buffers of odd sizes give the same stream as one large buffer:
// the resampler's state carries over, so there is no click at any edge.
TEST(PcmMixerTest, BufferEdgesLeaveNoTrace) {
  PcmFormat stereo48{SampleFormat::F32, 48000, 2};
  auto bytes = tone(stereo48, 1000, 0.5, 2);
  ManualClock clock;
  PcmMixer whole(clock), pieces(clock);
  whole.add(stereo48, bytes.data(), bytes.size(), 0);
  feed(pieces, stereo48, bytes, 0, {1, 7, 97, 13, 480, 211, 2, 1023, 3});
  auto a = channel(whole.take(true), 0);
  auto b = channel(pieces.take(true), 0);

  ASSERT_NEAR(static_cast<double>(b.size()), static_cast<double>(a.size()), 32);
  std::size_t n = std::min(a.size(), b.size());
  int worst = 0;
  for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  EXPECT_LE(worst, 2);
  // No step larger than a 1 kHz sine of this level can make between two samples.
  EXPECT_LE(largestStep(b, 100, n - 100), 2 * kPi * 1000 / 16000 * 16384 * 1.02);
}

TEST(PcmMixerTest, EveryCaptureFormatIsMixedDownAndResampled) {
  struct Case {
    PcmFormat format;
  };
  const Case cases[] = {
      {{SampleFormat::S16, 48000, 2}}, {{SampleFormat::S32, 44100, 2}},
      {{SampleFormat::F32, 48000, 1}}, {{SampleFormat::F64, 22050, 2}},
      {{SampleFormat::S16, 16000, 1}}, {{SampleFormat::F32, 96000, 6}},
      {{SampleFormat::S32, 8000, 3}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    PcmMixer mixer(clock);
    feed(mixer, c.format, tone(c.format, 440, 0.5, 2), 0, {333, 1024});
    auto mic = channel(mixer.take(true), 0);
    SCOPED_TRACE(std::to_string(c.format.rate) + " Hz, " + std::to_string(c.format.channels) +
                 " channels, kind " + std::to_string(static_cast<int>(c.format.sample)));
    expectLength(mic.size(), 32000);
    EXPECT_NEAR(frequency(mic, 1600, mic.size() - 1600), 440, 1);
    EXPECT_NEAR(rms(mic, 1600, mic.size() - 1600), 11585, 0.015 * 11585);
  }
}

TEST(PcmMixerTest, FormatChangeMakesANewConverterForThatSideOnly) {
  ManualClock clock;
  PcmMixer mixer(clock);
  PcmFormat first{SampleFormat::S16, 48000, 2}, second{SampleFormat::F32, 44100, 1};
  PcmFormat system{SampleFormat::F32, 48000, 2};
  EXPECT_EQ(mixer.converterSerial(0), 0u);

  feed(mixer, first, tone(first, 1000, 0.5, 1), 0, {480});
  feed(mixer, system, tone(system, 500, 0.25, 1), 1, {480});
  auto micConverter = mixer.converterSerial(0), systemConverter = mixer.converterSerial(1);
  EXPECT_NE(micConverter, 0u);
  feed(mixer, first, tone(first, 1000, 0.5, 0.01), 0, {480});
  EXPECT_EQ(mixer.converterSerial(0), micConverter);  // same format: same converter

  feed(mixer, second, tone(second, 1000, 0.5, 1), 0, {441});
  EXPECT_NE(mixer.converterSerial(0), micConverter);
  EXPECT_EQ(mixer.converterSerial(1), systemConverter);

  auto mic = channel(mixer.take(true), 0);
  expectLength(mic.size(), 32000);
  // The second device's half is the same tone at the same level.
  EXPECT_NEAR(frequency(mic, 18000, 31000), 1000, 2);
  EXPECT_NEAR(rms(mic, 18000, 31000), 11585, 0.015 * 11585);
}

TEST(PcmMixerTest, SampleScaling) {
  const std::pair<float, int> cases[] = {{1.0f, 32767},   {2.0f, 32767},       {INFINITY, 32767},
                                         {0.5f, 16383},   {-0.5f, -16383},     {-1.0f, -32767},
                                         {-7.0f, -32767}, {-INFINITY, -32767}, {NAN, 0},
                                         {0.0f, 0},       {1e-6f, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(PcmMixer::toSample(in), out) << in;
}

// Exact samples of `value` (as a 16-bit number) for addMono.
std::vector<float> constant(std::size_t n, int value) {
  return std::vector<float>(n,
                            (static_cast<float>(value) + 0.5f * (value >= 0 ? 1 : -1)) / 32767.0f);
}

TEST(PcmMixerTest, TakeFollowsTheClockHalfASecondBehind) {
  ManualClock clock;
  PcmMixer mixer(clock);
  clock.advance(0.4);
  EXPECT_EQ(mixer.take(false), "");
  EXPECT_EQ(mixer.emitted(), 0);

  clock.advance(2.1);  // 2.5 s: two seconds due, nothing arrived
  auto silence = mixer.take(false);
  EXPECT_EQ(silence, std::string(128000, '\0'));
  EXPECT_EQ(mixer.emitted(), 32000);
  EXPECT_EQ(mixer.take(false), "");

  // A take of everything runs ahead of the clock; the next takes wait for it.
  auto ahead = constant(24000, 5);
  mixer.addMono(ahead.data(), ahead.size(), 0);
  EXPECT_EQ(mixer.take(true).size(), 24000u * 4);
  EXPECT_EQ(mixer.emitted(), 56000);
  clock.advance(1.0);  // 3.5 s: 48000 due, 56000 emitted
  EXPECT_EQ(mixer.take(false), "");
  clock.advance(1.0);  // 4.5 s: 64000 due
  EXPECT_EQ(mixer.take(false).size(), 8000u * 4);
}

TEST(PcmMixerTest, SideAheadIsCutToOneSecondBeyondWhatIsDue) {
  ManualClock clock;
  PcmMixer mixer(clock);
  std::vector<float> three;
  for (int second = 1; second <= 3; ++second) {
    auto part = constant(16000, second);
    three.insert(three.end(), part.begin(), part.end());
  }
  mixer.addMono(three.data(), three.size(), 1);
  clock.advance(1.5);  // 16000 due
  auto out = mixer.take(false);
  auto mic = channel(out, 0), system = channel(out, 1);
  ASSERT_EQ(system.size(), 16000u);
  EXPECT_EQ(system.front(), 2);  // the oldest second was dropped
  EXPECT_EQ(system.back(), 2);
  EXPECT_EQ(rms(mic, 0, mic.size()), 0);
  EXPECT_EQ(mixer.queued(1), 16000u);
}

TEST(PcmMixerTest, BurstFarBeyondTheCapThroughTheConverter) {
  ManualClock clock;
  PcmMixer mixer(clock);
  PcmFormat stereo48{SampleFormat::S16, 48000, 2};
  clock.advance(0.6);
  auto burst = tone(stereo48, 1000, 0.5, 30);
  mixer.add(stereo48, burst.data(), burst.size(), 1);
  expectLength(mixer.queued(1), 480000);

  clock.advance(1.9);  // 2.5 s: 32000 due, the side is cut to 48000
  EXPECT_EQ(mixer.take(false).size(), 32000u * 4);
  EXPECT_EQ(mixer.queued(1), 16000u);
  clock.advance(2.0);  // 32000 more due: 16000 of tone, then silence
  auto system = channel(mixer.take(false), 1);
  ASSERT_EQ(system.size(), 32000u);
  EXPECT_NEAR(rms(system, 0, 16000), 11585, 0.015 * 11585);
  EXPECT_EQ(rms(system, 16000, 32000), 0);
}

TEST(PcmMixerTest, TakeAllPadsTheShorterSideAndEmptiesBoth) {
  ManualClock clock;
  PcmMixer mixer(clock);
  auto ten = constant(10, -2), four = constant(4, 300);
  mixer.addMono(ten.data(), ten.size(), 0);
  mixer.addMono(four.data(), four.size(), 1);
  auto out = mixer.take(true);
  ASSERT_EQ(out.size(), 40u);
  // Little-endian, microphone first.
  EXPECT_EQ(out.substr(0, 4), std::string("\xFE\xFF\x2C\x01", 4));
  auto system = channel(out, 1);
  for (std::size_t i = 4; i < 10; ++i) EXPECT_EQ(system[i], 0);
  EXPECT_EQ(mixer.queued(0) + mixer.queued(1), 0u);
  EXPECT_EQ(mixer.emitted(), 10);
  EXPECT_EQ(mixer.take(true), "");
}

TEST(PcmMixerTest, UnusableBuffersAreDropped) {
  ManualClock clock;
  PcmMixer mixer(clock);
  PcmFormat good{SampleFormat::S16, 48000, 2};
  auto bytes = tone(good, 440, 0.5, 0.1);
  const std::pair<PcmFormat, std::size_t> cases[] = {
      {{SampleFormat::S16, 48000, 0}, bytes.size()},
      {{SampleFormat::S16, 0, 2}, bytes.size()},
      {{SampleFormat::S16, NAN, 2}, bytes.size()},
      {{SampleFormat::S16, -48000, 2}, bytes.size()},
      {{SampleFormat::S16, 48000, 2}, bytes.size() - 1},
      {{SampleFormat::S16, 48000, 1000}, bytes.size()},
  };
  for (const auto& [format, size] : cases) mixer.add(format, bytes.data(), size, 0);
  mixer.add(good, bytes.data(), bytes.size(), 2);
  mixer.add(good, bytes.data(), bytes.size(), -1);
  mixer.add(good, nullptr, bytes.size(), 0);
  EXPECT_EQ(mixer.queued(0) + mixer.queued(1), 0u);
  EXPECT_EQ(mixer.converterSerial(0), 0u);

  // Floating-point input that is not a number is silence, not a full-scale click.
  PcmFormat mono{SampleFormat::F32, 16000, 1};
  std::vector<float> nans(1600, NAN);
  mixer.add(mono, nans.data(), nans.size() * 4, 0);
  auto mic = channel(mixer.take(true), 0);
  EXPECT_EQ(rms(mic, 0, mic.size()), 0);
}

// Two capture threads and the pump at once; meant to run under the
// sanitizers as much as to check that every sample arrives.
TEST(PcmMixerTest, CaptureThreadsAndPumpShareTheMixer) {
  ManualClock clock;
  PcmMixer mixer(clock);
  auto block = constant(160, 7);
  std::thread mic([&] {
    for (int i = 0; i < 500; ++i) mixer.addMono(block.data(), block.size(), 0);
  });
  std::thread system([&] {
    PcmFormat f{SampleFormat::S16, 48000, 2};
    auto bytes = tone(f, 440, 0.5, 0.01);
    for (int i = 0; i < 500; ++i) mixer.add(f, bytes.data(), bytes.size(), 1);
  });
  std::size_t frames = 0;
  for (int i = 0; i < 200; ++i) frames += mixer.take(i % 2 == 0).size() / 4;
  mic.join();
  system.join();
  frames += mixer.take(true).size() / 4;
  EXPECT_EQ(static_cast<std::int64_t>(frames), mixer.emitted());
  EXPECT_GE(frames, 80000u);
}

}  // namespace
}  // namespace qv
