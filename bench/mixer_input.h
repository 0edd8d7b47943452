#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// Ten-millisecond buffers of 48 kHz stereo 16-bit audio, as the capture hands
// them over: a tone with a little noise on each side.
inline std::vector<std::int16_t> benchInput(double seconds, double hz) {
  auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::int16_t> samples(frames * 2);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    double v = 0.4 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 48000) +
               0.05 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5);
    samples[2 * i] = static_cast<std::int16_t>(v * 32767);
    samples[2 * i + 1] = static_cast<std::int16_t>(v * 0.8 * 32767);
  }
  return samples;
}

inline double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr std::size_t kBufferFrames = 480;
