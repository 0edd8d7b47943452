// The same work with plain libsoxr: per side, mix 48 kHz stereo down to mono,
// resample to 16 kHz with one streaming state, scale to 16 bits and
// interleave the two sides. Prints CPU seconds per audio second.
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "mixer_input.h"

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const std::vector<std::int16_t>* inputs[2];
  auto mic = benchInput(seconds, 440), system = benchInput(seconds, 1000);
  inputs[0] = &mic;
  inputs[1] = &system;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr[2];
  // One resampler per side, each for a single channel, so the filter history of one stream carries
  // over from buffer to buffer and never mixes with the other's.
  for (auto& s : soxr) s = soxr_create(48000, 16000, 1, nullptr, &io, &quality, nullptr);

  // 480 frames at 48 kHz become 160 at 16 kHz on average. The 32 spare places take calls that
  // deliver more than that, since the resampler's output per call is uneven.
  std::vector<float> mono(kBufferFrames), out(kBufferFrames / 3 + 32);
  std::vector<std::int16_t> pending[2];
  std::string pcm;
  std::size_t bytes = 0, frames = mic.size() / 2;
  double begin = cpuSeconds();
  for (std::size_t at = 0; at + kBufferFrames <= frames; at += kBufferFrames) {
    for (int side = 0; side < 2; ++side) {
      const auto* in = inputs[side]->data() + 2 * at;
      // Averages left and right and scales to floats: two samples of 16384 give 32768 * 0.5 /
      // 32768 = 0.5.
      for (std::size_t i = 0; i < kBufferFrames; ++i)
        mono[i] = (in[2 * i] + in[2 * i + 1]) * (0.5f / 32768.0f);
      std::size_t done = 0;
      soxr_process(soxr[side], mono.data(), kBufferFrames, nullptr, out.data(), out.size(), &done);
      for (std::size_t i = 0; i < done; ++i) {
        float v = out[i];
        // Limits the value before the cast, because a float outside the 16-bit range has no
        // defined conversion: 1.2 gives 32767, -1.2 gives -32767.
        pending[side].push_back(
            v >= 1.0f ? 32767 : static_cast<std::int16_t>(std::max(v, -1.0f) * 32767.0f));
      }
    }
    // 200 buffers are two seconds. The second condition holds on the last full buffer: with 48000
    // frames, at 47520, 47520 + 960 exceeds 48000.
    if ((at / kBufferFrames + 1) % 200 == 0 || at + 2 * kBufferFrames > frames) {
      // The longer side sets the length, and the zero fill leaves silence where the shorter one
      // ends.
      std::size_t n = std::max(pending[0].size(), pending[1].size());
      pcm.assign(n * 4, '\0');
      for (int side = 0; side < 2; ++side) {
        for (std::size_t i = 0; i < pending[side].size(); ++i) {
          // Unsigned, so that the shift yields the plain high byte: -2 is 0xFFFE and is stored as
          // FE, FF.
          auto v = static_cast<std::uint16_t>(pending[side][i]);
          pcm[4 * i + 2 * side] = static_cast<char>(v & 0xFF);
          pcm[4 * i + 2 * side + 1] = static_cast<char>(v >> 8);
        }
        pending[side].clear();
      }
      bytes += pcm.size();
    }
  }
  double used = cpuSeconds() - begin;
  for (auto& s : soxr) soxr_delete(s);
  std::printf("%.9f %zu\n", used / seconds, bytes);
  return 0;
}
