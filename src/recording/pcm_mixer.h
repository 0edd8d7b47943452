#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"

namespace qv {

// Sample encodings that the platform's audio capture hands over, always
// interleaved and in the machine's byte order.
enum class SampleFormat { S16, S32, F32, F64 };

struct PcmFormat {
  SampleFormat sample = SampleFormat::S16;
  double rate = 48000;
  int channels = 2;

  bool operator==(const PcmFormat&) const = default;
  std::size_t frameBytes() const;
};

// Turns the microphone (side 0) and the system audio (side 1) into one PCM
// stream that keeps pace with the clock: 16000 frames a second, each frame the
// microphone's then the system audio's sample as signed 16-bit little-endian.
// The sides are not summed; each keeps its own channel. A side that is behind
// is padded with silence, one that runs ahead keeps at most a second beyond
// what is due, and the stream runs half a second behind the clock so that
// both sides have arrived.
//
// The capture threads call add() while the upload pump calls take(): every
// member is safe to call from any thread.
class PcmMixer {
 public:
  static constexpr int kRate = 16000;
  static constexpr int kSides = 2;
  static constexpr double kLag = 0.5;

  // The clock starts now; `clock.now()` is read from whichever thread calls take().
  explicit PcmMixer(const Clock& clock);
  ~PcmMixer();
  PcmMixer(const PcmMixer&) = delete;
  PcmMixer& operator=(const PcmMixer&) = delete;

  // One buffer of interleaved samples for a side. The buffer is mixed down
  // to mono and resampled to 16 kHz; each side keeps one resampler, and its
  // filter state, for as long as its input format stays the same. A buffer
  // that cannot be used (a bad side or format, a partial frame) is dropped.
  void add(const PcmFormat& format, const void* data, std::size_t bytes, int side);

  // Samples already at 16 kHz mono, in [-1, 1]; louder ones are clipped.
  void addMono(const float* samples, std::size_t count, int side);

  // With `all` false, the frames that are due by the clock; with `all` true,
  // everything queued. Four bytes a frame; possibly empty.
  std::string take(bool all);

  // Starts the clock again from now, with nothing emitted; queued samples
  // stay. For the moment capture has started, before the first take.
  void restartClock();

  std::int64_t emitted() const;
  std::size_t queued(int side) const;
  // A number that changes each time a side gets a new resampler; 0 before its first.
  std::uint64_t converterSerial(int side) const;

  // The 16-bit value of one converted sample: scaled by 32767 and truncated,
  // clipped to [-32767, 32767]; what is not a number is silence.
  static std::int16_t toSample(float value);

 private:
  struct Converter;
  struct Side {
    mutable std::mutex
        convert;  // held while a buffer of this side is converted and queued, to keep order
    std::unique_ptr<Converter> converter;  // guarded by convert
    std::uint64_t serial = 0;              // guarded by convert
    std::vector<float> mono;               // scratch: one buffer mixed down
    std::vector<float> resampled;          // scratch: the resampler's output
  };

  void append(const float* samples, std::size_t count, int side);

  const Clock& clock_;
  double started_;  // guarded by queue_
  Side sides_[kSides];
  std::atomic<std::uint64_t> nextSerial_{1};

  mutable std::mutex queue_;
  std::vector<std::int16_t> queued_[kSides];  // guarded by queue_; oldest first
  std::int64_t emitted_ = 0;                  // guarded by queue_
};

}  // namespace qv
