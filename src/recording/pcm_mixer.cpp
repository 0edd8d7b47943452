#include "recording/pcm_mixer.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qv {

namespace {

constexpr int kMaxChannels = 64;
constexpr double kMaxRate = 1e6;

std::size_t sampleBytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16:
      return 2;
    case SampleFormat::S32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::F64:
      return 8;
  }
  return 0;
}

template <typename T>
float toFloat(T value) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(value) * (1.0f / 32768.0f);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
  } else {
    auto v = static_cast<float>(value);
    // A sample that is not a number would poison the resampler's filter for
    // a whole block; it counts as silence.
    return std::isfinite(v) ? v : 0.0f;
  }
}

// Averages the channels of each frame into one float sample.
template <typename T>
void downmix(const void* data, std::size_t frames, int channels, std::vector<float>& out) {
  out.resize(frames);
  float* mono = out.data();
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<T> copy;
  const T* samples = static_cast<const T*>(data);
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
    copy.resize(frames * channels);
    std::memcpy(copy.data(), data, copy.size() * sizeof(T));
    samples = copy.data();
  }
  if constexpr (std::is_same_v<T, std::int16_t>) {
    // The common capture format. The integer sum and one scaling give the
    // very values of scaling each sample first: every step is exact.
    if (channels == 2) {
      constexpr float kHalf = 0.5f / 32768.0f;
      for (std::size_t i = 0; i < frames; ++i)
        mono[i] = static_cast<float>(samples[2 * i] + samples[2 * i + 1]) * kHalf;
      return;
    }
  }
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) mono[i] = toFloat(samples[i]);
    return;
  }
  if (channels == 2) {
    for (std::size_t i = 0; i < frames; ++i) {
      mono[i] = (toFloat(samples[2 * i]) + toFloat(samples[2 * i + 1])) * 0.5f;
    }
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += toFloat(samples[i * channels + c]);
    mono[i] = sum * scale;
  }
}

}  // namespace

std::size_t PcmFormat::frameBytes() const {
  return sampleBytes(sample) * static_cast<std::size_t>(channels);
}

// One streaming resampler from a side's input rate to 16 kHz mono float.
struct PcmMixer::Converter {
  PcmFormat format;
  soxr_t soxr = nullptr;

  explicit Converter(const PcmFormat& f) : format(f) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr = soxr_create(f.rate, kRate, 1, &error, &io, &quality, nullptr);
    if (error) soxr = nullptr;
  }
  ~Converter() {
    if (soxr) soxr_delete(soxr);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
};

PcmMixer::PcmMixer(const Clock& clock) : clock_(clock), started_(clock.now()) {}

PcmMixer::~PcmMixer() = default;

void PcmMixer::add(const PcmFormat& format, const void* data, std::size_t bytes, int side) {
  if (side < 0 || side >= kSides) return;
  if (!std::isfinite(format.rate) || format.rate <= 0 || format.rate > kMaxRate) return;
  if (format.channels < 1 || format.channels > kMaxChannels) return;
  std::size_t frameBytes = format.frameBytes();
  if (frameBytes == 0 || bytes == 0 || !data || bytes % frameBytes != 0) return;
  std::size_t frames = bytes / frameBytes;

  Side& s = sides_[side];
  std::lock_guard lock(s.convert);
  if (!s.converter || s.converter->format != format) {
    // A new input format (another device) starts a fresh filter state.
    auto converter = std::make_unique<Converter>(format);
    if (!converter->soxr) return;
    s.converter = std::move(converter);
    s.serial = nextSerial_++;
  }

  switch (format.sample) {
    case SampleFormat::S16:
      downmix<std::int16_t>(data, frames, format.channels, s.mono);
      break;
    case SampleFormat::S32:
      downmix<std::int32_t>(data, frames, format.channels, s.mono);
      break;
    case SampleFormat::F32:
      downmix<float>(data, frames, format.channels, s.mono);
      break;
    case SampleFormat::F64:
      downmix<double>(data, frames, format.channels, s.mono);
      break;
  }

  auto capacity = static_cast<std::size_t>(static_cast<double>(frames) * kRate / format.rate) + 32;
  s.resampled.resize(capacity);
  // With no count of input used asked for, the resampler takes the whole
  // buffer in; while it fills the output, ask again with no new input (an
  // empty buffer, not a null one, which would end the stream).
  const float* input = s.mono.data();
  std::size_t length = frames;
  while (true) {
    std::size_t produced = 0;
    if (soxr_process(s.converter->soxr, input, length, nullptr, s.resampled.data(), capacity,
                     &produced)) {
      return;
    }
    append(s.resampled.data(), produced, side);
    if (produced < capacity) break;
    length = 0;
  }
}

void PcmMixer::addMono(const float* samples, std::size_t count, int side) {
  if (side < 0 || side >= kSides || !samples) return;
  std::lock_guard lock(sides_[side].convert);
  append(samples, count, side);
}

std::int16_t PcmMixer::toSample(float value) {
  // Selections of values only, which the loops over a buffer vectorise; a
  // value that is not a number fails every comparison and becomes 0.
  float v = value > 1.0f ? 1.0f : value;
  v = v < -1.0f ? -1.0f : v;
  v = v == v ? v : 0.0f;
  return static_cast<std::int16_t>(v * 32767.0f);
}

void PcmMixer::append(const float* samples, std::size_t count, int side) {
  if (count == 0) return;
  std::lock_guard lock(queue_);
  auto& queue = queued_[side];
  std::size_t at = queue.size();
  queue.resize(at + count);
  std::int16_t* out = queue.data() + at;
  for (std::size_t i = 0; i < count; ++i) out[i] = toSample(samples[i]);
}

std::string PcmMixer::take(bool all) {
  std::lock_guard lock(queue_);
  std::int64_t count;
  if (all) {
    count = static_cast<std::int64_t>(std::max(queued_[0].size(), queued_[1].size()));
  } else {
    double elapsed = clock_.now() - started_;
    auto target = static_cast<std::int64_t>(std::trunc((elapsed - kLag) * kRate));
    std::int64_t due = std::max<std::int64_t>(target - emitted_, 0);
    auto keep = static_cast<std::size_t>(due + kRate);
    for (auto& queue : queued_) {
      if (queue.size() > keep)
        queue.erase(queue.begin(),
                    queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - keep));
    }
    count = due;
  }
  if (count == 0) return {};

  auto frames = static_cast<std::size_t>(count);
  std::string out(frames * 4, '\0');
  const auto& mic = queued_[0];
  const auto& system = queued_[1];
  std::size_t both = std::min({mic.size(), system.size(), frames});
  char* bytes = out.data();
  // Whole frames first, each as one 32-bit little-endian word: the
  // microphone's sample in the low half.
  for (std::size_t i = 0; i < both; ++i) {
    auto frame = static_cast<std::uint32_t>(static_cast<std::uint16_t>(mic[i])) |
                 static_cast<std::uint32_t>(static_cast<std::uint16_t>(system[i])) << 16;
    if constexpr (std::endian::native == std::endian::big) frame = __builtin_bswap32(frame);
    std::memcpy(bytes + 4 * i, &frame, 4);
  }
  // Then the side that has more; the other stays silent.
  for (int side = 0; side < kSides; ++side) {
    const auto& queue = queued_[side];
    std::size_t have = std::min(queue.size(), frames);
    for (std::size_t i = both; i < have; ++i) {
      auto value = static_cast<std::uint16_t>(queue[i]);
      bytes[4 * i + 2 * side] = static_cast<char>(value & 0xFF);
      bytes[4 * i + 2 * side + 1] = static_cast<char>(value >> 8);
    }
  }
  for (auto& queue : queued_) {
    queue.erase(queue.begin(),
                queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), frames)));
  }
  emitted_ += count;
  return out;
}

void PcmMixer::restartClock() {
  std::lock_guard lock(queue_);
  started_ = clock_.now();
  emitted_ = 0;
}

std::int64_t PcmMixer::emitted() const {
  std::lock_guard lock(queue_);
  return emitted_;
}

std::size_t PcmMixer::queued(int side) const {
  if (side < 0 || side >= kSides) return 0;
  std::lock_guard lock(queue_);
  return queued_[side].size();
}

std::uint64_t PcmMixer::converterSerial(int side) const {
  if (side < 0 || side >= kSides) return 0;
  std::lock_guard lock(sides_[side].convert);
  return sides_[side].serial;
}

}  // namespace qv
