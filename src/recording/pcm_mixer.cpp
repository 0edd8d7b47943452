#include "recording/pcm_mixer.h"

#include <soxr.h>

#include <algorithm>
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
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<T> copy;
  const T* samples = static_cast<const T*>(data);
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
    copy.resize(frames * channels);
    std::memcpy(copy.data(), data, copy.size() * sizeof(T));
    samples = copy.data();
  }
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = toFloat(samples[i]);
    return;
  }
  if (channels == 2) {
    for (std::size_t i = 0; i < frames; ++i) {
      out[i] = (toFloat(samples[2 * i]) + toFloat(samples[2 * i + 1])) * 0.5f;
    }
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += toFloat(samples[i * channels + c]);
    out[i] = sum * scale;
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
  std::size_t offset = 0;
  // The resampler keeps what does not fit; ask again until it has consumed
  // the whole buffer and has no full output left. An input of length 0 (not
  // a null input, which would end the stream) keeps the stream open.
  while (true) {
    std::size_t consumed = 0, produced = 0;
    if (soxr_process(s.converter->soxr, s.mono.data() + offset, frames - offset, &consumed,
                     s.resampled.data(), capacity, &produced)) {
      return;
    }
    append(s.resampled.data(), produced, side);
    offset += consumed;
    if (produced < capacity && offset >= frames) break;
    if (produced == 0 && consumed == 0) break;
  }
}

void PcmMixer::addMono(const float* samples, std::size_t count, int side) {
  if (side < 0 || side >= kSides || !samples) return;
  std::lock_guard lock(sides_[side].convert);
  append(samples, count, side);
}

std::int16_t PcmMixer::toSample(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 1.0f) return 32767;
  return static_cast<std::int16_t>(std::max(value, -1.0f) * 32767.0f);
}

void PcmMixer::append(const float* samples, std::size_t count, int side) {
  if (count == 0) return;
  std::lock_guard lock(queue_);
  auto& queue = queued_[side];
  std::size_t at = queue.size();
  queue.resize(at + count);
  for (std::size_t i = 0; i < count; ++i) queue[at + i] = toSample(samples[i]);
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
  for (int side = 0; side < kSides; ++side) {
    const auto& queue = queued_[side];
    std::size_t have = std::min(queue.size(), frames);
    for (std::size_t i = 0; i < have; ++i) {
      auto value = static_cast<std::uint16_t>(queue[i]);
      out[4 * i + 2 * side] = static_cast<char>(value & 0xFF);
      out[4 * i + 2 * side + 1] = static_cast<char>(value >> 8);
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
